#!/usr/bin/python3
"""A second SFTP server for the tests, built on asyncssh: it answers some requests differently
from OpenSSH's, and can be told to act as servers of other makes do.

Serves 127.0.0.1 only, on a free port, one folder as its root (chroot), to any user name with
the given password. Prints "port <n>" once it listens, and ends when its standard input closes.

    asyncssh-sftp-server.py --root DIR --password PW [--host-key FILE] [options]

  --host-key FILE            the server's key, made there first if the file is missing; without
                             it each server has a key of its own

  --no-posix-rename          offers no posix-rename@openssh.com
  --replacing-rename         a plain RENAME replaces whatever holds the new name
  --ignore-exclusive         an OPEN ignores the exclusive flag (SSH_FXF_EXCL)
  --exclusive-refusal CODE   an exclusive OPEN of a name in use is refused with status CODE
  --refuse-staging-renames   every rename of a "*.temp" name fails
  --exit-on-staging-move     the server dies when a "*.temp" name is to be renamed onto a free
                             name, before it does so
  --touch-at-close           a file written through a handle gets the time of its close, as
                             storage behind some servers does (after any time set through it)
  --refuse-fsetstat          attributes can't be set through a handle, only by name
  --refuse-writes FROM TO     every WRITE at an offset from FROM up to TO fails; those past it
                             go on, leaving a gap
  --link-rename              a plain RENAME of a file is done as OpenSSH does it: a second name
                             for the file (link), then the old name removed (unlink)
  --drop-before OP NAME      the connection is cut instead of the first OP (open, rename,
                             posix-rename, remove, close of a file opened by that path, or link
                             under --link-rename) of a path whose last component is NAME
  --drop-after OP NAME       the same, right after the first such OP that succeeds, before its
                             answer; each drop happens once per server
"""

import argparse
import asyncio
import os
import sys
import threading
import warnings

warnings.simplefilter('ignore')

import asyncssh  # noqa: E402
from asyncssh import sftp as asyncssh_sftp  # noqa: E402

FXF_WRITE = 0x02
FXF_EXCL = 0x20
POSIX_RENAME = b'posix-rename@openssh.com'


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', required=True)
    parser.add_argument('--password', required=True)
    parser.add_argument('--host-key')
    parser.add_argument('--no-posix-rename', action='store_true')
    parser.add_argument('--replacing-rename', action='store_true')
    parser.add_argument('--ignore-exclusive', action='store_true')
    parser.add_argument('--exclusive-refusal', type=int)
    parser.add_argument('--refuse-staging-renames', action='store_true')
    parser.add_argument('--exit-on-staging-move', action='store_true')
    parser.add_argument('--touch-at-close', action='store_true')
    parser.add_argument('--refuse-fsetstat', action='store_true')
    parser.add_argument('--link-rename', action='store_true')
    parser.add_argument('--refuse-writes', nargs=2, type=int, metavar=('FROM', 'TO'))
    parser.add_argument('--drop-before', nargs=2, metavar=('OP', 'NAME'))
    parser.add_argument('--drop-after', nargs=2, metavar=('OP', 'NAME'))
    return parser.parse_args()


def make_sftp_server(options):
    # Drops still to come, shared by every connection of the server: (when, op, name).
    drops = [(when, request[0], request[1].encode())
             for when, request in (('before', options.drop_before), ('after', options.drop_after)) if request]

    class Server(asyncssh.SFTPServer):
        def __init__(self, chan):
            super().__init__(chan, chroot=options.root.encode())
            self.written = set()
            self.paths = {}
            self.cut = False

        def dropping(self, op, paths, action):
            """Runs action, cutting the connection before or after it where a drop says so."""
            names = {os.path.basename(path) for path in paths}
            drop = next((d for d in drops if d[1] == op and d[2] in names), None)
            if drop is None:
                return action()
            drops.remove(drop)
            if drop[0] == 'before':
                self.connection.abort()
                raise asyncssh.SFTPConnectionLost('cut')
            try:
                result = action()
            except Exception:
                drops.append(drop)
                raise
            self.connection.abort()
            self.cut = True
            return result

        def open(self, path, pflags, attrs):
            local = self.map_path(path)
            if pflags & FXF_EXCL and os.path.lexists(local):
                if options.exclusive_refusal is not None:
                    raise asyncssh.SFTPError(options.exclusive_refusal, 'refused')
                if options.ignore_exclusive:
                    pflags &= ~FXF_EXCL
            file_obj = self.dropping('open', [path], lambda: super(Server, self).open(path, pflags, attrs))
            if pflags & FXF_WRITE:
                self.written.add(id(file_obj))
            self.paths[id(file_obj)] = path
            return file_obj

        def close(self, file_obj):
            if options.touch_at_close and id(file_obj) in self.written:
                os.utime(file_obj.fileno())
            self.written.discard(id(file_obj))
            path = self.paths.pop(id(file_obj), b'')
            return self.dropping('close', [path], lambda: super(Server, self).close(file_obj))

        def write(self, file_obj, offset, data):
            if options.refuse_writes and options.refuse_writes[0] <= offset < options.refuse_writes[1]:
                raise asyncssh.SFTPFailure('refused')
            return super().write(file_obj, offset, data)

        def fsetstat(self, file_obj, attrs):
            if options.refuse_fsetstat:
                raise asyncssh.SFTPOpUnsupported('by name only')
            return super().fsetstat(file_obj, attrs)

        def remove(self, path):
            return self.dropping('remove', [path], lambda: super(Server, self).remove(path))

        def check_staging_move(self, oldpath, newpath):
            if not oldpath.endswith(b'.temp'):
                return
            if options.refuse_staging_renames:
                raise asyncssh.SFTPFailure('refused')
            if options.exit_on_staging_move and not os.path.lexists(self.map_path(newpath)):
                os._exit(3)

        def rename(self, oldpath, newpath):
            self.check_staging_move(oldpath, newpath)

            # OpenSSH's way leaves the file under both names for a moment.
            local_old = self.map_path(oldpath)
            if options.link_rename and os.path.isfile(local_old) and not os.path.islink(local_old):
                old, new = local_old, self.map_path(newpath)
                self.dropping('link', [oldpath, newpath], lambda: os.link(old, new))
                if not self.cut:
                    os.unlink(old)
                return None

            def action():
                if options.replacing_rename:
                    os.replace(self.map_path(oldpath), self.map_path(newpath))
                    return None
                return super(Server, self).rename(oldpath, newpath)
            return self.dropping('rename', [oldpath, newpath], action)

        def posix_rename(self, oldpath, newpath):
            if options.no_posix_rename:
                raise asyncssh.SFTPOpUnsupported('not offered')
            self.check_staging_move(oldpath, newpath)
            return self.dropping('posix-rename', [oldpath, newpath],
                                 lambda: super(Server, self).posix_rename(oldpath, newpath))

    return Server


class SshServer(asyncssh.SSHServer):
    password = ''

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        return password == self.password


def host_key(path):
    if path is None:
        return asyncssh.generate_private_key('ssh-ed25519')
    if not os.path.exists(path):
        # Written aside and linked in, so a server started meanwhile reads a whole key.
        key = asyncssh.generate_private_key('ssh-ed25519')
        aside = '%s.%d' % (path, os.getpid())
        key.write_private_key(aside)
        os.chmod(aside, 0o600)
        try:
            os.link(aside, path)
        except FileExistsError:
            pass
        os.unlink(aside)
    return asyncssh.read_private_key(path)


async def serve(options):
    if options.no_posix_rename:
        # What the server offers is a class-wide list; this process serves one test.
        handler = asyncssh_sftp.SFTPServerHandler
        handler._extensions = [e for e in handler._extensions if e[0] != POSIX_RENAME]
    SshServer.password = options.password
    server = await asyncssh.listen(
        '127.0.0.1', 0,
        server_host_keys=[host_key(options.host_key)],
        server_factory=SshServer,
        sftp_factory=make_sftp_server(options),
        allow_scp=False)
    port = server.sockets[0].getsockname()[1]
    print('port %d' % port, flush=True)
    await asyncio.Event().wait()


def end_with_input():
    # The test holds the other end: when it goes, so does the server.
    sys.stdin.buffer.read()
    os._exit(0)


def main():
    options = parse_arguments()
    threading.Thread(target=end_with_input, daemon=True).start()
    asyncio.run(serve(options))


if __name__ == '__main__':
    main()

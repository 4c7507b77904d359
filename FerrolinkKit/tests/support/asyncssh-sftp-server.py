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
    return parser.parse_args()


def make_sftp_server(options):
    class Server(asyncssh.SFTPServer):
        def __init__(self, chan):
            super().__init__(chan, chroot=options.root.encode())

        def open(self, path, pflags, attrs):
            local = self.map_path(path)
            if pflags & FXF_EXCL and os.path.lexists(local):
                if options.exclusive_refusal is not None:
                    raise asyncssh.SFTPError(options.exclusive_refusal, 'refused')
                if options.ignore_exclusive:
                    pflags &= ~FXF_EXCL
            return super().open(path, pflags, attrs)

        def check_staging_move(self, oldpath, newpath):
            if not oldpath.endswith(b'.temp'):
                return
            if options.refuse_staging_renames:
                raise asyncssh.SFTPFailure('refused')
            if options.exit_on_staging_move and not os.path.lexists(self.map_path(newpath)):
                os._exit(3)

        def rename(self, oldpath, newpath):
            self.check_staging_move(oldpath, newpath)
            if options.replacing_rename:
                os.replace(self.map_path(oldpath), self.map_path(newpath))
                return None
            return super().rename(oldpath, newpath)

        def posix_rename(self, oldpath, newpath):
            if options.no_posix_rename:
                raise asyncssh.SFTPOpUnsupported('not offered')
            self.check_staging_move(oldpath, newpath)
            return super().posix_rename(oldpath, newpath)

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

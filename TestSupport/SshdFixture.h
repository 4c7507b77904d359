#pragma once

#include <QString>
#include <QtGlobal>

namespace TestSupport {

// The OpenSSH servers started by the ctest fixture `sshd` (scripts/sshd-fixture.sh), read from
// $FERRO_FIXTURE_DIR/sshd.env. All four accept the same user, password and keys.
struct SshdFixture {
    QString host;            // 127.0.0.1
    quint16 port = 0;        // password + public key login, SFTP
    quint16 noSftpPort = 0;  // same, but refuses the "sftp" subsystem
    quint16 legacyPort = 0;  // only diffie-hellman-group14-sha1, aes128-ctr,
                             // hmac-sha2-256-etm@openssh.com, ssh-rsa host key
    quint16 rekeyPort = 0;   // like port, with a host key of its own (an Ed25519 key), which
                             // one test replaces and then sends the server SIGHUP to reload
    int rekeyPid = 0;
    QString rekeyHostKey;    // that host key's private key file, its public key beside it
    bool rekeyOnIpv6 = false; // the rekey server also listens on [::1]:rekeyPort
    QString user;
    QString password;
    uint uid = 0;
    uint gid = 0;
    QString home;            // absolute; SFTP starts here. Holds hello.txt ("hello from the
                             // sshd fixture\n"), shared by all tests: leave it as it is and
                             // work in a makeRemoteDir() folder.

    QString knownHosts;      // known_hosts lines for all three servers ([127.0.0.1]:port)
    QString hostKeyEd25519;  // host public keys (.pub files)
    QString hostKeyRsa;

    // Private key files (OpenSSH format unless said otherwise); all but keyUnauthorized are in
    // the user's authorized keys. The public key is beside each, with ".pub".
    QString keyEd25519;
    QString keyEd25519Encrypted;  // needs keyPassphrase
    QString keyRsa;
    QString keyRsaEncrypted;      // needs keyPassphrase
    QString keyPassphrase;
    QString keyEcdsa;             // nistp256
    QString keyRsaPem;            // old "BEGIN RSA PRIVATE KEY" form, no passphrase
    QString keyUnauthorized;      // Ed25519, not authorized: login must fail

    QString logDir;               // the servers' logs, for a failing test's message

    // Reads the fixture; calls skipAll() with the reason when it is not running (not root, no
    // sshd, not started through ctest). A malformed env file ends the test run as a failure.
    // Also gives the test process a home of its own (usePrivateHome()): the servers' keys are
    // made anew for every run, on ports of their own, and a client remembers the keys it saw.
    static SshdFixture load();

    // A fresh, empty folder <home>/<name> owned by the test user, so that test executables
    // running at the same time keep out of each other's way. Returns its absolute path, which is
    // also the local path (the server runs on this machine).
    QString makeRemoteDir(const QString &name) const;

    // Gives the rekey server a new host key: a fresh Ed25519 key replaces its key file, and
    // SIGHUP makes sshd start again with it; returns once it listens again (at most 30 s). The
    // new public key as "ssh-ed25519 <base64>"; empty, with the reason in *error, on failure.
    // Tests that call it take the ctest resource lock "sshd_rekey".
    QString renewRekeyHostKey(QString *error) const;
    // The rekey server's log (LogLevel VERBOSE).
    QString rekeyLog() const;
};

} // namespace TestSupport

// Records the keys of new servers in the known-hosts files of its environment, as connections
// meeting them for the first time would: "<prefix><n>.example" for n from 0 to count - 1, each with
// a fresh key. It makes its keys, then waits for a line on its input before it records anything,
// so that a test can set several going at the same moment.
// Usage: knownhosts_writer <count> <prefix>; exits 0 when every key was recorded, 1 with the
// reason when one was refused or could not be written into the file (kept in memory only).

#include "FerrolinkKit/Backends/Ssh/SshKnownHosts.h"
#include "FerrolinkKit/KnownHostsFiles.h"
#include "OrvoLog/Log.h"

#include <libssh/libssh.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

namespace {

// A key that can't be written is only logged (the connection goes on): that is a failure here.
class ErrorSink : public LogSink {
public:
    void write(const LogEntry &entry) override
    {
        if (entry.level == LogLevel::Error) {
            std::fprintf(stderr, "%s\n", entry.message.toLocal8Bit().constData());
            failed = true;
        }
    }
    std::atomic<bool> failed = false;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const int count = std::atoi(argv[1]);
    const QString prefix = QString::fromLocal8Bit(argv[2]);
    const auto errors = std::make_shared<ErrorSink>();
    Log::shared().setSinks({errors});
    const KnownHostsFiles files = KnownHostsFiles::standard();
    std::vector<ssh_key> keys;
    for (int i = 0; i < count; ++i) {
        ssh_key key = nullptr;
        if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK)
            return 3;
        keys.push_back(key);
    }
    char line[16];
    if (!std::fgets(line, sizeof line, stdin))
        return 4;
    int status = 0;
    for (int i = 0; i < count && status == 0; ++i) {
        try {
            // The others' turns may add up to a long wait on a busy machine.
            SshKnownHosts(files, QStringLiteral("%1%2.example").arg(prefix).arg(i), 22, std::chrono::minutes(2))
                .check(keys[size_t(i)]);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "%s\n", error.what());
            status = 1;
        }
    }
    for (ssh_key key : keys)
        ssh_key_free(key);
    return status != 0 || errors->failed ? 1 : 0;
}

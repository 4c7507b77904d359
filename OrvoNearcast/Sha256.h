#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

// A streaming SHA-256 for file bodies. QCryptographicHash feeds its SHA-256 a byte at a time
// and tops out far below what a local network delivers; this one is the system's libcrypto,
// which uses the processor's SHA instructions where it has them.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void addData(QByteArrayView bytes);
    // The 32-byte digest of everything added; the hasher is then spent.
    QByteArray result();

    // Frees what libcrypto keeps for the calling thread. For pooled threads, which outlive
    // their work and may still be winding down when the process ends.
    static void releaseThreadState();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

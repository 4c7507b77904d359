#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <cstddef>
#include <optional>

// Random tokens and codes of pairing and signed requests, and the base64url text they travel as.
namespace PairingSecret {

// 32 bytes from the system's secure generator as 43 base64url characters. When the generator
// fails no secret is made: throws NearcastError::internalFailure.
QString randomToken();

// Six decimal digits. Throws NearcastError::internalFailure.
QString generateCode();

// The code for one 32-bit random value: its remainder modulo 1,000,000, zero-padded to six digits.
QString codeFromRandomValue(quint32 value);

// HMAC-SHA-256 of the message's UTF-8 bytes, keyed with the key text's own UTF-8 bytes.
QString hmacBase64URL(const QString &message, const QString &key);

// Base64 with "-" and "_" for "+" and "/", without "=" padding.
QString base64URLEncoded(QByteArrayView bytes);
// Reads base64url with or without padding (standard "+" and "/" are read too); nothing when a
// character is outside both alphabets or the length cannot be base64.
std::optional<QByteArray> base64URLDecoded(QStringView text);

// Fills the buffer from the system's secure generator. Throws NearcastError::internalFailure.
void fillRandom(void *buffer, std::size_t size);

// Tests replace the generator to see that its failure stops the caller. Returns the previous one;
// nullptr restores the system generator. The source returns false on failure.
using RandomSource = bool (*)(void *buffer, std::size_t size);
RandomSource exchangeRandomSourceForTesting(RandomSource source);

} // namespace PairingSecret

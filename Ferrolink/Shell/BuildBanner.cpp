/*
 * Gathers the values fixed at compile time into a BuildBanner and formats them as one line of
 * text.
 */
#include "Ferrolink/Shell/BuildBanner.h"

// Generated at every build from the checkout's HEAD; only this file includes it.
#include "Ferrolink/BuildCommit.h"

#include <QtGlobal>

namespace {

// Clang is tested first because it defines __GNUC__ as well and would pass for GCC.
QString compilerName()
{
#if defined(__clang__)
    return QStringLiteral("Clang %1.%2.%3").arg(__clang_major__).arg(__clang_minor__).arg(__clang_patchlevel__);
#elif defined(__GNUC__)
    return QStringLiteral("GCC %1.%2.%3").arg(__GNUC__).arg(__GNUC_MINOR__).arg(__GNUC_PATCHLEVEL__);
#else
    return QStringLiteral("?");
#endif
}

} // namespace

BuildBanner BuildBanner::current()
{
    BuildBanner banner;
    // QStringLiteral needs a string literal, so these macros must expand to quoted text; a bare
    // number would not compile.
    banner.name = QStringLiteral(FERRO_APP_NAME);
    banner.version = QStringLiteral(FERRO_APP_VERSION);
    banner.build = QStringLiteral(FERRO_APP_BUILD);
    banner.commit = QStringLiteral(FERRO_BUILD_COMMIT);
    banner.compiler = compilerName();
    banner.qtVersion = QStringLiteral(QT_VERSION_STR);
    return banner;
}

QString BuildBanner::text() const
{
    // A missing value and an empty one both take the fallback. A BuildBanner with nothing set
    // reads "App v0.0 (0) ? Qt ?", its commit "unknown" being left out.
    const auto part = [](const std::optional<QString> &value, const char *fallback) {
        return value && !value->isEmpty() ? *value : QString::fromLatin1(fallback);
    };
    QString line = QStringLiteral("%1 v%2 (%3)").arg(part(name, "App"), part(version, "0.0"), part(build, "0"));
    if (!commit.isEmpty() && commit != QStringLiteral("unknown"))
        line += QStringLiteral(" [%1]").arg(commit);
    line += QStringLiteral(" %1 Qt %2").arg(part(compiler, "?"), part(qtVersion, "?"));
    return line;
}

QString buildBanner()
{
    return BuildBanner::current().text();
}

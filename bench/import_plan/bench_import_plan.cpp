// Import of a sites document into a full store: decoding, planning and applying, at growing
// sizes, against a plain nested-loop planner measured in the same run. Secrets come from the
// in-memory store, so the figures are the store's own work, not the keyring's.
//
//   bench_import_plan [largest size, default 20000] [runs, default 3]
//       each figure is the best of the runs, which keeps a busy machine's noise out of the ratios
//   scripts/with-keyring.sh bench_import_plan --keyring [sites, default 1000]
//       the same import with the real Secret Service, which is asked once per added or
//       replacing site for its secret, against `secret-tool lookup` run as often (its process
//       start-up included, as a script would pay it)
// Any result that differs from what is expected, or an outside tool that fails, ends the program
// with status 1.

#include "bench/BenchSupport.h"
#include "FerrolinkKit/SiteDocument.h"
#include "FerrolinkKit/SiteStore.h"
#include "OrvoLog/Log.h"
#include "Platform/Secrets/LibsecretStore.h"
#include "Platform/Secrets/MemorySecretStore.h"
#include "bench/ImportWorkload.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

using ImportWorkload::Workload;
using ImportWorkload::workload;

// The planner without indexes: every incoming site scans the stored list.
SiteStore::ImportPlan nestedLoopPlan(const QList<TransferSite> &stored, const QList<TransferSite> &incoming)
{
    QStringList identities;
    for (const TransferSite &s : stored)
        identities << s.connectionIdentity();
    SiteStore::ImportPlan plan;
    for (const TransferSite &site : incoming) {
        qsizetype match = -1;
        bool sameLineage = false;
        for (qsizetype i = 0; i < stored.size() && match < 0; ++i) {
            if (stored[i].id == site.id) {
                match = i;
                sameLineage = true;
            }
        }
        if (match < 0) {
            const QString identity = site.connectionIdentity();
            for (qsizetype i = 0; i < identities.size() && match < 0; ++i) {
                if (identities[i] == identity)
                    match = i;
            }
        }
        if (match < 0)
            plan.fresh << site;
        else
            plan.conflicts << SiteStore::Conflict{site, stored[match], sameLineage};
    }
    return plan;
}

struct Figures {
    double decode = 0, plan = 0, replace = 0, duplicate = 0, save = 0, nested = 0;

    void keepBest(const Figures &other)
    {
        for (auto field : {&Figures::decode, &Figures::plan, &Figures::replace, &Figures::duplicate, &Figures::save,
                           &Figures::nested})
            this->*field = std::min(this->*field, other.*field);
    }
};

Figures measure(int n, bool withNested)
{
    Figures f;
    const Workload w = workload(n);
    const QByteArray document = SiteDocument::encode(w.incoming);
    QElapsedTimer t;

    t.start();
    const QList<TransferSite> decoded = SiteDocument::decode(document);
    f.decode = t.nsecsElapsed() / 1e6;

    for (auto resolution : {SiteStore::ConflictResolution::Replace, SiteStore::ConflictResolution::Duplicate}) {
        QTemporaryDir dir;
        SiteStore store(dir.path(), QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
        store.importSites(w.stored);

        t.start();
        const SiteStore::ImportPlan plan = store.planImport(decoded);
        const double planned = t.nsecsElapsed() / 1e6;
        t.start();
        const SiteStore::ImportResult result = store.applyImport(plan, resolution);
        const double applied = t.nsecsElapsed() / 1e6;
        if (result.added + result.updated + result.duplicated != n || !result.saved)
            BenchSupport::fail(QStringLiteral("unexpected import result at n=%1").arg(n));

        if (resolution == SiteStore::ConflictResolution::Replace) {
            f.plan = planned;
            f.replace = applied;
            // The one save inside the import, on its own: the file of 2n sites written again.
            t.start();
            store.save();
            f.save = t.nsecsElapsed() / 1e6;
            if (withNested) {
                t.start();
                const SiteStore::ImportPlan reference = nestedLoopPlan(w.stored, decoded);
                f.nested = t.nsecsElapsed() / 1e6;
                if (!(reference == plan))
                    BenchSupport::fail(QStringLiteral("the nested-loop plan differs at n=%1").arg(n));
            }
        } else {
            f.duplicate = applied;
        }
    }
    return f;
}

// The import of n fresh sites with the Secret Service behind the credential store.
int keyringRun(int n)
{
    if (!Platform::LibsecretStore::sessionBusConfigured())
        BenchSupport::fail(QStringLiteral("no session bus: run under scripts/with-keyring.sh"));
    Platform::SecretStore::setShared(std::make_shared<Platform::LibsecretStore>());
    QList<TransferSite> incoming;
    for (int i = 0; i < n; ++i)
        incoming << ImportWorkload::makeSite(i);
    QTemporaryDir dir;
    SiteStore store(dir.path(), QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
    QElapsedTimer t;
    t.start();
    const SiteStore::ImportResult result = store.importSites(incoming);
    const double ours = t.nsecsElapsed() / 1e6;
    if (result.added != n)
        BenchSupport::fail(QStringLiteral("%1 of %2 fresh sites were added").arg(result.added).arg(n));

    // The outside tool: one `secret-tool lookup` process per site, the way a script would ask. No
    // site has a secret yet: each lookup must answer "not found" (status 1, nothing on stderr),
    // as the store's own lookups did.
    const int probes = std::min(n, 100);
    t.start();
    for (int i = 0; i < probes; ++i) {
        QProcess lookup;
        lookup.start(QStringLiteral("secret-tool"),
                     {QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("com.halvane.FerrolinkKit"),
                      QStringLiteral("account"), incoming[i].id.toString(QUuid::WithoutBraces).toUpper()
                          + QStringLiteral("|password")});
        const QString failure = BenchSupport::toolFailure(lookup, QStringLiteral("secret-tool lookup"), {1});
        if (!failure.isEmpty())
            BenchSupport::fail(failure);
        if (!lookup.readAllStandardOutput().isEmpty())
            BenchSupport::fail(QStringLiteral("secret-tool found a secret for a fresh site"));
    }
    const double tool = t.nsecsElapsed() / 1e6 / probes;
    std::printf("%d fresh sites with the Secret Service: %.1f ms (%.2f ms per site, %lld awaiting credentials)\n", n,
                ours, ours / n, static_cast<long long>(result.needingCredentials));
    std::printf("against secret-tool lookup, %d runs: %.2f ms per site, process start-up included; "
                "ratio secret-tool / ours %.1fx\n",
                probes, tool, tool / (ours / n));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "--keyring") {
        Log::shared().setSinks({});
        return keyringRun(argc > 2 ? std::atoi(argv[2]) : 1000);
    }
    const int largest = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
    Log::shared().setSinks({}); // the summary lines are not what is measured
    Platform::SecretStore::setShared(std::make_shared<Platform::MemorySecretStore>());

    std::printf("against a plain nested-loop planner in this process (its plan must be the same)\n");
    std::printf("sites  decode ms  plan ms  apply(replace) ms  of which save ms  apply(duplicate) ms  "
                "nested-loop plan ms  nested/plan\n");
    double previous = 0;
    for (int n = 1250; n <= largest; n *= 2) {
        const bool withNested = n <= 10000;
        Figures f = measure(n, withNested);
        for (int run = 1; run < runs; ++run)
            f.keepBest(measure(n, withNested));
        const double total = f.plan + f.replace;
        std::printf("%5d  %9.1f  %7.1f  %17.1f  %16.1f  %19.1f  ", n, f.decode, f.plan, f.replace, f.save,
                    f.duplicate);
        if (withNested)
            std::printf("%19.1f  %10.0fx\n", f.nested, f.nested / f.plan);
        else
            std::printf("%19s  %11s\n", "-", "-");
        if (previous > 0)
            std::printf("       plan+replace grew %.2fx for 2x the sites (linear: 2, quadratic: 4)\n", total / previous);
        previous = total;
    }
    return 0;
}

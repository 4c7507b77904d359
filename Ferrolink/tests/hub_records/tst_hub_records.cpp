/*
 * Checks the titles, messages, choices and ids that small records derive from sites, import plans,
 * import results and exceptions, without a window or a store. Most tests come in pairs: a _data
 * slot fills a table with inputs and expected strings, and its partner builds the record from one
 * row and compares. The helpers in the unnamed namespace build the sites and conflicts for those
 * tables. Nearly all expected texts are spelled out in full, so a change of wording, plural or
 * number format in a record has to be repeated here.
 */
#include "Ferrolink/Shell/DeleteRequest.h"
#include "Ferrolink/Shell/PendingImport.h"
#include "Ferrolink/Shell/SiteImportSummary.h"
#include "Ferrolink/Shell/SiteSharingError.h"
#include "Ferrolink/Shell/SiteStoreAlert.h"
#include "Ferrolink/Shell/SitesFileError.h"
#include "FerrolinkKit/SiteDocument.h"
#include "FerrolinkKit/TransferError.h"

#include <QTest>

using Resolution = SiteStore::ConflictResolution;

namespace {

// Sets just the four fields the texts depend on. The id stays as TransferSite itself initialises
// it, so tests that need equal ids have to copy them.
TransferSite site(const QString &name, const QString &host = QStringLiteral("example.org"),
                  const QString &user = QStringLiteral("ada"), qint64 port = 22)
{
    TransferSite s;
    s.name = name;
    s.host = host;
    s.username = user;
    s.port = port;
    return s;
}

// Each site gets its own name and host, from "Site 0" at h0.example.org up to n - 1, so no two
// share an endpoint. With n = 0 the list is empty, which conflictChoices relies on.
QList<TransferSite> sites(int n)
{
    QList<TransferSite> list;
    for (int i = 0; i < n; ++i)
        list << site(QStringLiteral("Site %1").arg(i), QStringLiteral("h%1.example.org").arg(i));
    return list;
}

// The incoming site takes host, user and port from the existing one, so both kinds of conflict
// share an endpoint. With sameLineage the id is shared too, and the flag is stored beside the pair
// for the record to read.
SiteStore::Conflict conflict(const QString &incoming, const TransferSite &existing, bool sameLineage)
{
    TransferSite in = site(incoming, existing.host, existing.username, existing.port);
    if (sameLineage)
        in.id = existing.id;
    return {in, existing, sameLineage};
}

} // namespace

// Qt Test runs the private slots as tests and calls a slot ending in _data first to fill the table
// of its namesake. The slots share no members, so each can run alone.
class TestHubRecords : public QObject {
    Q_OBJECT
private slots:
    void deleteTexts_data();
    void deleteTexts();
    void deleteRequestsAreNewPresentations();

    void conflictTexts_data();
    void conflictTexts();
    void conflictChoices_data();
    void conflictChoices();
    void siteToSelect();

    void summary_data();
    void summary();

    void sharingError_data();
    void sharingError();

    void storeAlertNamesFileReasonAndWhatHappens();
};

void TestHubRecords::deleteTexts_data()
{
    QTest::addColumn<QList<TransferSite>>("sites");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");
    // Shared by both plural rows, because the count appears in the title and not in the message.
    const QString plural = QStringLiteral(
        "These sites and the saved passwords will be removed from this device. Nothing on the server is affected.");
    QTest::newRow("one") << QList<TransferSite>{site(QStringLiteral("Web"))} << QStringLiteral("Delete \u201CWeb\u201D?")
                         << QStringLiteral("This site and the saved password will be removed from this device. "
                                           "Nothing on the server is affected.");
    // A name of two spaces counts as no name, so the title falls back to the host.
    QTest::newRow("one without name shows host")
        << QList<TransferSite>{site(QStringLiteral("  "), QStringLiteral("files.example.org"))}
        << QStringLiteral("Delete \u201Cfiles.example.org\u201D?")
        << QStringLiteral("This site and the saved password will be removed from this device. "
                          "Nothing on the server is affected.");
    QTest::newRow("three") << sites(3) << QStringLiteral("Delete 3 Sites?") << plural;
    // Four digits are needed to see grouping: a number formatted by locale could come out as
    // "1,200".
    QTest::newRow("1200 without grouping") << sites(1200) << QStringLiteral("Delete 1200 Sites?") << plural;
}

void TestHubRecords::deleteTexts()
{
    // Within this function the fetched variable hides the helper sites(), so the helper can't be
    // called below this line.
    QFETCH(QList<TransferSite>, sites);
    const DeleteRequest request(sites);
    QFETCH(QString, title);
    QCOMPARE(request.title(), title);
    QFETCH(QString, message);
    QCOMPARE(request.message(), message);
}

void TestHubRecords::deleteRequestsAreNewPresentations()
{
    const DeleteRequest a(sites(1));
    // Built from the very list that a holds, so the content is equal and the ids alone can differ.
    // An id stands for one presentation, not for the sites in it.
    const DeleteRequest b(a.sites);
    QVERIFY(!a.id.isNull());
    QVERIFY(a.id != b.id);
}

// The expected message has up to three paragraphs: why the sites clash, the fixed sentence in
// keep, and a count of fresh sites, which is left out when there are none.
void TestHubRecords::conflictTexts_data()
{
    QTest::addColumn<SiteStore::ImportPlan>("plan");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");

    const QString keep = QStringLiteral("Replacing keeps the saved password. Adding a copy will ask for one.");
    // The stored name differs from the incoming "Office" so that the rows show which goes where:
    // the title uses the incoming name, the message the stored one. Port 2222 makes the port
    // visible in the endpoint text.
    const TransferSite office = site(QStringLiteral("Office (old)"), QStringLiteral("office.example.org"),
                                     QStringLiteral("ada"), 2222);

    SiteStore::ImportPlan lineage;
    lineage.conflicts << conflict(QStringLiteral("Office"), office, true);
    QTest::newRow("same identifier") << lineage << QStringLiteral("\u201COffice\u201D Already Exists")
                                     << QStringLiteral("This site is already on this device as \u201COffice (old)\u201D.\n\n")
            + keep;

    // The same pair without a shared id: the message now names the endpoint as the reason. The
    // single fresh site also covers the singular "1 new site".
    SiteStore::ImportPlan endpoint;
    endpoint.conflicts << conflict(QStringLiteral("Office"), office, false);
    endpoint.fresh << site(QStringLiteral("New"));
    QTest::newRow("same endpoint, one fresh")
        << endpoint << QStringLiteral("\u201COffice\u201D Already Exists")
        << QStringLiteral("\u201COffice (old)\u201D already connects to ada@office.example.org:2222 \u00B7 SFTP.\n\n") + keep
            + QStringLiteral("\n\n1 new site will be added either way.");

    // From two conflicts on, the texts give a count instead of names, and one text serves a mix of
    // both conflict kinds.
    SiteStore::ImportPlan two;
    two.conflicts << conflict(QStringLiteral("A"), site(QStringLiteral("A")), true)
                  << conflict(QStringLiteral("B"), site(QStringLiteral("B")), false);
    QTest::newRow("two, no fresh") << two << QStringLiteral("2 Sites Already Exist")
                                   << QStringLiteral("2 of the sites in this file already exist here.\n\n") + keep;

    SiteStore::ImportPlan many = two;
    many.fresh = sites(4);
    QTest::newRow("two, four fresh") << many << QStringLiteral("2 Sites Already Exist")
                                     << QStringLiteral("2 of the sites in this file already exist here.\n\n") + keep
            + QStringLiteral("\n\n4 new sites will be added either way.");

    // Conflicts and fresh sites get different large counts, 1500 and 1001, so that swapped numbers
    // would show as well as grouping.
    SiteStore::ImportPlan large;
    for (int i = 0; i < 1500; ++i)
        large.conflicts << conflict(QStringLiteral("S"), site(QStringLiteral("S")), true);
    large.fresh = sites(1001);
    QTest::newRow("numbers without grouping")
        << large << QStringLiteral("1500 Sites Already Exist")
        << QStringLiteral("1500 of the sites in this file already exist here.\n\n") + keep
            + QStringLiteral("\n\n1001 new sites will be added either way.");

    // Both names are empty and conflict() copies the host, so the title and the message each have
    // to fall back to bare.example.org.
    SiteStore::ImportPlan blankName;
    blankName.conflicts << conflict(QStringLiteral(""), site(QString(), QStringLiteral("bare.example.org")), true);
    QTest::newRow("display names") << blankName << QStringLiteral("\u201Cbare.example.org\u201D Already Exists")
                                   << QStringLiteral("This site is already on this device as \u201Cbare.example.org\u201D.\n\n")
            + keep;
}

void TestHubRecords::conflictTexts()
{
    QFETCH(SiteStore::ImportPlan, plan);
    const PendingImport pending(plan);
    QFETCH(QString, title);
    QCOMPARE(pending.title(), title);
    QFETCH(QString, message);
    QCOMPARE(pending.message(), message);
}

// The order of the choices is part of the expectation: Skip stands just before Cancel and is
// offered only when there are fresh sites, whose number its label carries. Cancel holds
// std::nullopt, as it stands for no resolution at all.
void TestHubRecords::conflictChoices_data()
{
    QTest::addColumn<int>("fresh");
    QTest::addColumn<QList<PendingImport::Choice>>("choices");
    const PendingImport::Choice replace{QStringLiteral("Replace Existing"), Resolution::Replace};
    const PendingImport::Choice copy{QStringLiteral("Add as Copy"), Resolution::Duplicate};
    const PendingImport::Choice cancel{QStringLiteral("Cancel"), std::nullopt};
    QTest::newRow("no fresh: three buttons") << 0 << QList<PendingImport::Choice>{replace, copy, cancel};
    QTest::newRow("one fresh")
        << 1 << QList<PendingImport::Choice>{replace, copy, {QStringLiteral("Add 1 New Only"), Resolution::Skip}, cancel};
    QTest::newRow("1234 fresh")
        << 1234
        << QList<PendingImport::Choice>{replace, copy, {QStringLiteral("Add 1234 New Only"), Resolution::Skip}, cancel};
}

void TestHubRecords::conflictChoices()
{
    QFETCH(int, fresh);
    SiteStore::ImportPlan plan;
    plan.conflicts << conflict(QStringLiteral("A"), site(QStringLiteral("A")), true);
    plan.fresh = sites(fresh);
    QFETCH(QList<PendingImport::Choice>, choices);
    QCOMPARE(PendingImport(plan).choices(), choices);
}

// One plan grows step by step to show the precedence: an empty plan selects nothing, conflicts
// alone select the first one's existing site, and a fresh site wins over both.
void TestHubRecords::siteToSelect()
{
    SiteStore::ImportPlan plan;
    QCOMPARE(PendingImport(plan).siteToSelect(), std::nullopt);
    const TransferSite existing = site(QStringLiteral("Existing"));
    plan.conflicts << conflict(QStringLiteral("Incoming"), existing, false)
                   << conflict(QStringLiteral("Other"), site(QStringLiteral("Other")), false);
    QCOMPARE(PendingImport(plan).siteToSelect(), existing.id);
    plan.fresh = sites(2);
    QCOMPARE(PendingImport(plan).siteToSelect(), plan.fresh.first().id);
}

// The title counts added, updated and duplicated sites but not skipped ones, so the mixed row
// gives 2 + 1 + 1 = 4. A count of zero adds no sentence to the message.
void TestHubRecords::summary_data()
{
    QTest::addColumn<SiteStore::ImportResult>("result");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");
    // Five plain numbers in a row are easy to mix up. The order is added, updated, duplicated,
    // skipped, needing credentials.
    const auto result = [](qint64 a, qint64 u, qint64 d, qint64 s, qint64 n) {
        SiteStore::ImportResult r;
        r.added = a;
        r.updated = u;
        r.duplicated = d;
        r.skipped = s;
        r.needingCredentials = n;
        return r;
    };
    QTest::newRow("mixed") << result(2, 1, 1, 0, 1) << QStringLiteral("Imported 4 Sites")
                           << QStringLiteral("2 added. 1 replaced. 1 added as a copy.\nPasswords aren\u2019t included in "
                                             "a shared site file, so you\u2019ll be asked for one on first connect.");
    QTest::newRow("only skipped") << result(0, 0, 0, 3, 0) << QStringLiteral("Nothing Imported")
                                  << QStringLiteral("3 already here and left alone.");
    QTest::newRow("all zero") << result(0, 0, 0, 0, 0) << QStringLiteral("Nothing Imported") << QString();
    QTest::newRow("one site") << result(1, 0, 0, 0, 0) << QStringLiteral("Imported 1 Site") << QStringLiteral("1 added.");
    // Two sites need credentials here, so the sentence ends in "them" where the mixed row, with
    // one such site, says "one".
    QTest::newRow("two copies, credentials for them")
        << result(0, 0, 2, 1, 2) << QStringLiteral("Imported 2 Sites")
        << QStringLiteral("2 added as copies. 1 already here and left alone.\nPasswords aren\u2019t included in a "
                          "shared site file, so you\u2019ll be asked for them on first connect.");
    QTest::newRow("no grouping") << result(1000, 2000, 0, 0, 0) << QStringLiteral("Imported 3000 Sites")
                                 << QStringLiteral("1000 added. 2000 replaced.");
}

void TestHubRecords::summary()
{
    QFETCH(SiteStore::ImportResult, result);
    const SiteImportSummary summary(result);
    QFETCH(QString, title);
    QCOMPARE(summary.title, title);
    QFETCH(QString, message);
    QCOMPARE(summary.message, message);
    // A second summary of the same result must get an id of its own, like the delete requests
    // above.
    QVERIFY(summary.id != SiteImportSummary(result).id);
}

void TestHubRecords::sharingError_data()
{
    QTest::addColumn<std::shared_ptr<std::exception>>("error");
    QTest::addColumn<QString>("message");
    using SiteDocument::DocumentError;
    // The value is converted to the column's exact type by hand, because Qt Test checks the
    // streamed type against the column and accepts no pointer to a derived class.
    QTest::newRow("not a sites file")
        << std::shared_ptr<std::exception>(std::make_shared<DocumentError>(DocumentError::Kind::UnrecognizedFormat))
        << QStringLiteral("This isn\u2019t a Ferrolink sites file.\n\nChoose a file exported from Ferrolink "
                          "(.orvosites), or the app\u2019s own Sites.json.");
    QTest::newRow("no usable sites")
        << std::shared_ptr<std::exception>(std::make_shared<DocumentError>(DocumentError::Kind::NoValidSites))
        << QStringLiteral("This file contains no usable sites.\n\nA site needs at least a host name and a username.");
    // Of the path /x/Team.orvosites just the file name is shown. There is no advice to add, so the
    // message stays a single paragraph.
    QTest::newRow("read failure: one paragraph")
        << std::shared_ptr<std::exception>(std::make_shared<SitesFileError>(
               SitesFileError::Operation::Read, QStringLiteral("/x/Team.orvosites"), QStringLiteral("Permission denied")))
        << QStringLiteral("The file \u201CTeam.orvosites\u201D couldn\u2019t be read: Permission denied");
    // The expected text is taken from the error itself, so its wording is not repeated here.
    QTest::newRow("transfer error without suggestion")
        << std::shared_ptr<std::exception>(std::make_shared<TransferError>(TransferError::notConnected()))
        << TransferError::notConnected().description();
    QTest::newRow("any other error: its text")
        << std::shared_ptr<std::exception>(std::make_shared<std::runtime_error>("disk on fire"))
        << QStringLiteral("disk on fire");
}

void TestHubRecords::sharingError()
{
    QFETCH(std::shared_ptr<std::exception>, error);
    // The argument's static type is std::exception, so the record has to find the concrete error
    // at run time to choose its text.
    const SiteSharingError record(*error);
    QFETCH(QString, message);
    QCOMPARE(record.message, message);
    // Guards the errors without a second paragraph: a blank line appended regardless would be left
    // dangling at the end.
    QVERIFY(!record.message.endsWith(QLatin1Char('\n')));
    QCOMPARE(SiteSharingError::title(), QStringLiteral("Couldn\u2019t Share Sites"));
}

// Unlike a read error, this alert quotes the whole path. The message is checked by fragments, so
// the words between them may change freely.
void TestHubRecords::storeAlertNamesFileReasonAndWhatHappens()
{
    const SiteStoreAlert alert(SiteStoreAlert::Action::Delete, QStringLiteral("/home/ada/.local/share/Ferrolink/Sites.json"),
                               QStringLiteral("No space left on device"));
    QCOMPARE(alert.title, QStringLiteral("Couldn\u2019t Save Deletion"));
    QVERIFY(alert.message.contains(QStringLiteral("\u201C/home/ada/.local/share/Ferrolink/Sites.json\u201D")));
    QVERIFY(alert.message.contains(QStringLiteral("No space left on device")));
    QVERIFY(alert.message.contains(QStringLiteral("kept in this window")));
    // Path and reason can stay empty because just the titles are compared: each action needs its
    // own.
    QVERIFY(SiteStoreAlert(SiteStoreAlert::Action::Save, {}, {}).title != alert.title);
}

// Starts a QCoreApplication without any GUI, so the records tested here must work without widgets
// or a display.
QTEST_GUILESS_MAIN(TestHubRecords)
#include "tst_hub_records.moc"

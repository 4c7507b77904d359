/*
 * Checks where the sample template and shared resources are looked up, which folder wins, and how
 * a file name carries an orientation that pairs one template with another. The lookup folders and
 * the logger are process-wide, so init() empties both folders and installs a fresh capturing sink
 * before each test. A test then creates just the files its case needs, runs the lookup, and
 * compares the result and often the debug messages that trace the steps taken. init() sets the
 * resource folder again but not the shared one, so a test that changes the shared folder has to
 * restore it itself.
 */
#include "OrvoCore/OrvoTemplatePair.h"
#include "OrvoCore/OrvoTemplateResources.h"
#include "OrvoLog/Log.h"
#include "OrvoLog/LogSink.h"

#include <QDir>
#include <QMutex>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Keeps log entries in memory so a test can assert which lookup steps ran. The mutex covers both
// appending and reading, so an entry logged from another thread cannot change the list while
// messages() walks it.
class CapturingSink : public LogSink {
public:
    void write(const LogEntry &entry) override
    {
        QMutexLocker lock(&mutex);
        entries.append(entry);
    }
    // Returns matching messages in logging order. Other categories and levels are filtered out
    // because the tests compare exact counts and positions, which an unrelated entry would shift.
    QStringList messages()
    {
        QMutexLocker lock(&mutex);
        QStringList result;
        for (const LogEntry &entry : entries) {
            if (entry.category == QLatin1String("orvo") && entry.level == LogLevel::Debug)
                result << entry.message;
        }
        return result;
    }
    QMutex mutex;
    QList<LogEntry> entries;
};

// Creates the parent folders first, since opening a QFile for writing does not. The default
// content is a valid 4 by 6 layout; tests pass other content when they must tell two files apart
// or need a broken one.
void touch(const QString &path, const QByteArray &content = "<layout size=\"{4, 6}\"/>")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    file.write(content);
}

} // namespace

class TestOrvoCoreResources : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_shared;
    QTemporaryDir m_resources;
    // Shared with the logger and replaced before each test, so messages from an earlier test are
    // never counted in a later one.
    std::shared_ptr<CapturingSink> m_sink;

    QString sharedSample() const { return m_shared.filePath(OrvoTemplateResources::sampleTemplateRelativePath()); }
    QString bundledSample() const
    {
        return m_resources.filePath(OrvoTemplateResources::sampleTemplateRelativePath());
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        OrvoTemplateResources::setSharedDataFolder(m_shared.path());
        OrvoTemplateResources::setResourceFolder(m_resources.path());
        // The lookup steps are logged at debug level, and messages() keeps nothing else, so a
        // higher minimum would leave the tests with no trace to compare.
        Log::shared().setMinimumLevel(LogLevel::Debug);
    }

    void init()
    {
        m_sink = std::make_shared<CapturingSink>();
        Log::shared().setSinks({m_sink});
        // removeRecursively() deletes the folder itself as well as its contents, so both folders
        // are created again below under the same paths.
        QDir(m_shared.path()).removeRecursively();
        QDir(m_resources.path()).removeRecursively();
        QDir().mkpath(m_shared.path());
        QDir().mkpath(m_resources.path());
        // Needed because sampleWithoutResources() leaves the resource folder unset.
        OrvoTemplateResources::setResourceFolder(m_resources.path());
    }

    void defaults()
    {
        OrvoTemplateResources::setSharedDataFolder(QString());
        QCOMPARE(OrvoTemplateResources::sharedDataFolder(), QStringLiteral("/usr/local/share/Halvane"));
        // init() does not restore the shared folder, so without this line later tests would look
        // in the default location.
        OrvoTemplateResources::setSharedDataFolder(m_shared.path());
    }

    void resolveSharedResource_data()
    {
        QTest::addColumn<QString>("relativePath");
        QTest::addColumn<QString>("where"); // shared, resources, documents
        // Fonts/a.ttf is created in both folders, so this row shows that the shared folder wins.
        // The next row shows that a folder satisfies the lookup as well as a file does.
        QTest::newRow("shared file") << "Fonts/a.ttf" << "shared";
        QTest::newRow("shared folder") << "Fonts" << "shared";
        QTest::newRow("resources") << "Frames/b.png" << "resources";
        // With no match, the result is still a URL, in the documents folder, although nothing
        // exists there.
        QTest::newRow("nowhere") << "Missing/c.png" << "documents";
    }
    void resolveSharedResource()
    {
        QFETCH(QString, relativePath);
        QFETCH(QString, where);
        touch(m_shared.filePath(QStringLiteral("Fonts/a.ttf")));
        touch(m_resources.filePath(QStringLiteral("Fonts/a.ttf")));
        touch(m_resources.filePath(QStringLiteral("Frames/b.png")));
        const QString folder = where == QLatin1String("shared")      ? m_shared.path()
            : where == QLatin1String("resources")                     ? m_resources.path()
                                                                      : QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        QCOMPARE(::resolveSharedResource(relativePath), QUrl::fromLocalFile(folder + QLatin1Char('/') + relativePath));
    }

    void sampleFromSharedFolder()
    {
        touch(sharedSample());
        // The bundled copy has another size, so reading 4 by 6 proves that the shared file was
        // used.
        touch(bundledSample(), "<layout size=\"{1, 1}\"/>");
        const std::optional<OrvoTemplate> sample = loadSampleTemplate();
        QVERIFY(sample);
        QCOMPARE(sample->size, QSizeF(4, 6));
        QCOMPARE(m_sink->messages(), QStringList{QStringLiteral("sample: using shared path ") + sharedSample()});
    }

    // A shared sample that exists but does not parse ends the search: the valid bundled copy is
    // not tried. The single message shows that the lookup stopped after choosing the shared path.
    void malformedSharedSampleStops()
    {
        touch(sharedSample(), "<layout");
        touch(bundledSample());
        QVERIFY(!loadSampleTemplate());
        QCOMPARE(m_sink->messages().size(), 1);
    }

    void sampleFromResources()
    {
        touch(bundledSample());
        QVERIFY(loadSampleTemplate());
        QCOMPARE(m_sink->messages(),
                 (QStringList{QStringLiteral("sample: shared path missing (%1)").arg(sharedSample()),
                              QStringLiteral("sample: checking bundled %1 exists=true").arg(bundledSample())}));
    }

    void sampleFlatFallback()
    {
        // Placed directly in the resource root instead of at the sample's relative path, so the
        // lookup gets here only after the shared and the bundled path have both failed.
        touch(m_resources.filePath(QStringLiteral("sampleOrvoTemplate.xml")));
        QVERIFY(loadSampleTemplate());
        const QStringList messages = m_sink->messages();
        QCOMPARE(messages.size(), 3);
        QCOMPARE(messages[1], QStringLiteral("sample: checking bundled %1 exists=false").arg(bundledSample()));
        QCOMPARE(messages[2], QStringLiteral("sample: trying flat fallback %1 exists=true")
                                  .arg(m_resources.filePath(QStringLiteral("sampleOrvoTemplate.xml"))));
    }

    void sampleListsResourceRoot()
    {
        for (int i = 0; i < 25; ++i)
            touch(m_resources.filePath(QStringLiteral("entry%1.txt").arg(i, 2, 10, QLatin1Char('0'))));
        QVERIFY(!loadSampleTemplate());
        const QStringList messages = m_sink->messages();
        QCOMPARE(messages.size(), 4);
        QVERIFY(messages[3].startsWith(QStringLiteral("sample: bundle root has 25 entries: entry00.txt, ")));
        // The prefix holds no comma followed by a space, so 20 pieces mean 20 listed names: the
        // message counts all 25 entries but names only the first 20.
        QCOMPARE(messages[3].split(QStringLiteral(", ")).size(), 20);
    }

    void sampleWithoutResources()
    {
        OrvoTemplateResources::setResourceFolder(std::nullopt);
        QVERIFY(!loadSampleTemplate());
        QCOMPARE(m_sink->messages().last(), QStringLiteral("sample: Bundle.main.resourceURL is nil"));
    }

    // The first call fixes the result for the whole process, which is why the file can vanish and
    // the same object still comes back. No other test here calls sampleTemplate(); an earlier call
    // without a sample would have fixed an empty result. The other tests use loadSampleTemplate(),
    // which looks again on each call.
    void sampleIsComputedOnce()
    {
        touch(sharedSample());
        const std::optional<OrvoTemplate> &first = sampleTemplate();
        QVERIFY(first);
        QFile::remove(sharedSample());
        QCOMPARE(&sampleTemplate(), &first);
        QVERIFY(sampleTemplate());
    }

    // The part after the last underscore or space decides, whatever its case. If it is a known
    // suffix it is cut off, so Big_Card_p gives Big_Card and portrait. Otherwise the whole name
    // stays as the base, spaces included, and the orientation is neutral. A hyphen does not
    // separate a suffix.
    void orientation_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("base");
        QTest::addColumn<OrvoTemplateOrientation>("orientation");
        QTest::newRow("_L") << "Card_L.xml" << "Card" << OrvoTemplateOrientation::Landscape;
        QTest::newRow("_portrait") << "Card_portrait.xml" << "Card" << OrvoTemplateOrientation::Portrait;
        QTest::newRow("space PRT") << "Card PRT.xml" << "Card" << OrvoTemplateOrientation::Portrait;
        QTest::newRow("_LS.XML") << "Card_LS.XML" << "Card" << OrvoTemplateOrientation::Landscape;
        QTest::newRow("_lns") << "Card_lns.xml" << "Card" << OrvoTemplateOrientation::Landscape;
        QTest::newRow("plain") << "Card.xml" << "Card" << OrvoTemplateOrientation::Neutral;
        QTest::newRow("_x") << "Card_x.xml" << "Card_x" << OrvoTemplateOrientation::Neutral;
        QTest::newRow("-l") << "Card-l.xml" << "Card-l" << OrvoTemplateOrientation::Neutral;
        QTest::newRow("two underscores") << "Big_Card_p.xml" << "Big_Card" << OrvoTemplateOrientation::Portrait;
        QTest::newRow("trailing underscore") << "Card_.xml" << "Card_" << OrvoTemplateOrientation::Neutral;
        QTest::newRow("trailing space") << "Card_L .xml" << "Card" << OrvoTemplateOrientation::Landscape;
        QTest::newRow("untrimmed neutral") << " Card .xml" << " Card " << OrvoTemplateOrientation::Neutral;
    }
    void orientation()
    {
        QFETCH(QString, file);
        QFETCH(QString, base);
        QFETCH(OrvoTemplateOrientation, orientation);
        const auto [gotBase, gotOrientation] = orientationFromFilename(QUrl::fromLocalFile(QStringLiteral("/t/") + file));
        QCOMPARE(gotBase, base);
        QCOMPARE(gotOrientation, orientation);
    }

    // An exact match for the wanted orientation comes first and a neutral file second. A file is
    // never its own counterpart, so asking for the orientation it already has, or falling back to
    // the neutral file itself, gives nothing. Base name and extension match without regard to
    // case.
    void counterpart_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("of");
        QTest::addColumn<OrvoTemplateOrientation>("wanted");
        QTest::addColumn<QString>("expected"); // empty: none
        const QStringList three{"Card_L.xml", "Card_P.xml", "Card.xml"};
        const QStringList two{"Card_L.xml", "Card.xml"};
        QTest::newRow("L to P") << three << "Card_L.xml" << OrvoTemplateOrientation::Portrait << "Card_P.xml";
        QTest::newRow("already landscape") << three << "Card_L.xml" << OrvoTemplateOrientation::Landscape << "";
        QTest::newRow("neutral to L") << three << "Card.xml" << OrvoTemplateOrientation::Landscape << "Card_L.xml";
        QTest::newRow("neutral fallback") << two << "Card_L.xml" << OrvoTemplateOrientation::Portrait << "Card.xml";
        QTest::newRow("neutral is itself") << two << "Card.xml" << OrvoTemplateOrientation::Portrait << "";
        QTest::newRow("case of base") << QStringList{"Card_L.xml", "card_p.xml"} << "Card_L.xml"
                                      << OrvoTemplateOrientation::Portrait << "card_p.xml";
        QTest::newRow("png never pairs") << QStringList{"Card_L.xml", "Card_P.png"} << "Card_L.xml"
                                         << OrvoTemplateOrientation::Portrait << "";
        QTest::newRow("XML in capitals") << QStringList{"Card_L.xml", "Card_P.XML"} << "Card_L.xml"
                                         << OrvoTemplateOrientation::Portrait << "Card_P.XML";
        QTest::newRow("other base") << QStringList{"Card_L.xml", "Poster_P.xml"} << "Card_L.xml"
                                    << OrvoTemplateOrientation::Portrait << "";
    }
    void counterpart()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, of);
        QFETCH(OrvoTemplateOrientation, wanted);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        for (const QString &file : files)
            touch(dir.filePath(file));
        const std::optional<QUrl> found = OrvoTemplatePair::counterpart(dir.filePath(of), wanted);
        if (expected.isEmpty())
            QCOMPARE(found, std::nullopt);
        else
            QCOMPARE(found, std::optional<QUrl>(QUrl::fromLocalFile(dir.filePath(expected))));
    }

    void counterpartInMissingFolder()
    {
        QCOMPARE(OrvoTemplatePair::counterpart(QStringLiteral("/nonexistent/folder/Card_L.xml"),
                                               OrvoTemplateOrientation::Portrait),
                 std::nullopt);
    }

    // The logger outlives this object's tests, so the last capturing sink is detached here.
    void cleanupTestCase()
    {
        Log::shared().setSinks({});
    }
};

QTEST_GUILESS_MAIN(TestOrvoCoreResources)
#include "tst_orvocore_resources.moc"

/*
 * Drives the site editor with key presses and clicks, with a real keyring behind it, and then uses
 * what it saved to log in to an SSH server. Values from the fixture are typed into the fields, the
 * save callback writes the record first and the secret second, and the login and the second editor
 * read both back from storage. The id of the one blank site ties the record in the file to its
 * entry in the keyring. The fixture has to be loaded in initTestCase before the test runs, because
 * the typed values come from it.
 */
#include "Ferrolink/SiteWindow/SiteEditorView.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/SiteStore.h"
#include "FerrolinkKit/TransferSessionFactory.h"
#include "TestSupport/SshdFixture.h"
#include "TestSupport/TestSupport.h"

#include <QAbstractButton>
#include <QCoroTask>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using Purpose = CredentialStore::Purpose;

namespace {

// Replaces the whole text of a field by key events, since a QLineEdit reports an edit by the user
// for these but not for setText(). Backspace after selecting all removes a prefilled value that
// the typed text would otherwise be appended to. A missing field ends this helper alone; the
// caller goes on to its next line.
void type(QWidget *root, const QString &objectName, const QString &text)
{
    auto *field = root->findChild<QLineEdit *>(objectName);
    QVERIFY2(field, qPrintable(objectName));
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
}

} // namespace

// The editor as the main window uses it: the save callback stores the site in the site file and
// the secret in the real keyring; the saved key site then logs in to the sshd fixture with the
// stored passphrase, and the editor opened again shows that passphrase.
class TestSiteEditorSshd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void savedKeySiteLogsInAndReopensWithItsPassphrase();

private:
    // Filled once in initTestCase; host, port, user, home folder, key path and passphrase are read
    // from it.
    TestSupport::SshdFixture m_sshd;
};

void TestSiteEditorSshd::initTestCase()
{
    TestSupport::requireSecretService();
    m_sshd = TestSupport::SshdFixture::load();
}

void TestSiteEditorSshd::savedKeySiteLogsInAndReopensWithItsPassphrase()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    SiteStore store(data.path(), QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
    // No secret means that the keyring is left as it is. Otherwise the purpose follows the site's
    // method, so that a key site's secret is filed as a passphrase and not as a password.
    const auto hubSave = [&store](const TransferSite &site, std::optional<QString> secret) {
        QVERIFY(store.upsert(site));
        if (secret) {
            const Purpose purpose = site.authMethod == TransferSite::AuthMethod::PrivateKey ? Purpose::KeyPassphrase
                                                                                            : Purpose::Password;
            QVERIFY(CredentialStore::setSecret(*secret, site.id, purpose));
        }
    };

    // Kept outside the block because its id is compared with the saved record's id once the editor
    // is gone.
    const TransferSite blank;
    {
        SiteEditorView editor(blank, true, hubSave);
        editor.show();
        type(&editor, QStringLiteral("nicknameField"), QStringLiteral("Fixture"));
        type(&editor, QStringLiteral("serverField"), m_sshd.host);
        type(&editor, QStringLiteral("portField"), QString::number(m_sshd.port));
        type(&editor, QStringLiteral("userNameField"), m_sshd.user);
        // This choice is what makes the callback file the secret under KeyPassphrase.
        editor.findChild<QAbstractButton *>(QStringLiteral("methodPrivateKey"))->click();
        type(&editor, QStringLiteral("privateKeyField"), m_sshd.keyEd25519Encrypted);
        type(&editor, QStringLiteral("passphraseEntry"), m_sshd.keyPassphrase);
        auto *save = editor.findChild<QPushButton *>(QStringLiteral("saveButton"));
        QVERIFY(save->isEnabled());
        save->click();
        QCOMPARE(editor.result(), int(QDialog::Accepted));
    }

    QCOMPARE(store.sites().size(), 1);
    const TransferSite saved = store.sites().constFirst();
    QCOMPARE(saved.id, blank.id);
    QCOMPARE(saved.authMethod, TransferSite::AuthMethod::PrivateKey);
    QCOMPARE(saved.privateKeyPath, m_sshd.keyEd25519Encrypted);
    // The secret is in the keyring, and nowhere in the site file.
    QCOMPARE(CredentialStore::secret(saved.id, Purpose::KeyPassphrase), std::optional<QString>(m_sshd.keyPassphrase));
    QCOMPARE(CredentialStore::secret(saved.id, Purpose::Password), std::nullopt);
    QFile file(store.storeURL());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray onDisk = file.readAll();
    // Looked for first, so that the next check can't pass merely because the file is empty.
    QVERIFY(onDisk.contains("Fixture"));
    QVERIFY(!onDisk.contains(m_sshd.keyPassphrase.toUtf8()));

    // The stored passphrase opens the encrypted key on the real server.
    {
        // Both the record and the passphrase come from storage here, not from the fixture, so a
        // key path or secret saved wrongly fails the login.
        std::shared_ptr<TransferSession> session = TransferSessionFactory::makeSession(saved);
        QCoro::waitFor(session->connect(CredentialStore::secret(saved.id, Purpose::KeyPassphrase)));
        const QList<RemoteFile> listing = QCoro::waitFor(session->list(m_sshd.home, {}));
        QVERIFY(std::any_of(listing.begin(), listing.end(),
                            [](const RemoteFile &f) { return f.name == QLatin1String("hello.txt"); }));
        QCoro::waitFor(session->disconnect());
    }

    // Opened again from a fresh read of the site file: the passphrase is back in its field.
    SiteStore reread(data.path(), QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
    QCOMPARE(reread.sites().size(), 1);
    int saves = 0;
    SiteEditorView again(reread.sites().constFirst(), false,
                         [&](const TransferSite &, std::optional<QString> secret) {
                             ++saves;
                             // Saving with the filled-in passphrase untouched hands over no
                             // secret, so there is nothing to write again.
                             QCOMPARE(secret, std::nullopt);
                         });
    again.show();
    QCOMPARE(again.windowTitle(), QStringLiteral("Fixture"));
    auto *passphrase = again.findChild<QLineEdit *>(QStringLiteral("passphraseEntry"));
    QVERIFY(passphrase->isVisibleTo(&again));
    QCOMPARE(passphrase->text(), m_sshd.keyPassphrase);
    QCOMPARE(passphrase->echoMode(), QLineEdit::Password);
    auto *note = again.findChild<QLabel *>(QStringLiteral("storedSecretNote"));
    QVERIFY(note->isVisibleTo(&again));
    QVERIFY(note->text().startsWith(QStringLiteral("The saved passphrase is filled in.")));
    again.findChild<QPushButton *>(QStringLiteral("saveButton"))->click();
    QCOMPARE(saves, 1);
    QCOMPARE(CredentialStore::secret(saved.id, Purpose::KeyPassphrase), std::optional<QString>(m_sshd.keyPassphrase));

    // The keyring outlives the temporary directory, so the entry is removed explicitly.
    CredentialStore::deleteAllSecrets(saved.id);
}

QTEST_MAIN(TestSiteEditorSshd)
#include "tst_siteeditor_sshd.moc"

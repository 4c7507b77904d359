/*
 * Tests the site editor at three levels: the model's rules about saving, ports and stored secrets,
 * the dialog that shows them, and the secret field used inside it. A test puts secrets into an
 * in-memory store, builds a model or a view from a site, edits it, and then compares the draft,
 * the notes, the Save button and what the store holds after saving. Secrets have to be stored
 * before the model or view is built, because the field is expected to be filled from the start.
 * Saving has two halves: the model deletes secrets itself, while a newly typed one is handed to a
 * callback, which the rules test plays itself.
 */
#include "Ferrolink/SiteWindow/SecretField.h"
#include "Ferrolink/SiteWindow/SecretFieldState.h"
#include "Ferrolink/SiteWindow/SheetNote.h"
#include "Ferrolink/SiteWindow/ServerDiscoverySheet.h"
#include "Ferrolink/SiteWindow/SiteEditorModel.h"
#include "Ferrolink/SiteWindow/SiteEditorView.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/ServerDiscovery.h"
#include "Platform/DnsSd/FakeBackend.h"
#include "Platform/Secrets/MemorySecretStore.h"
#include "OrvoUIKit/KitPalette.h"
#include "TestSupport/DarkPalette.h"
#include "TestSupport/DrawnColours.h"
#include "TestSupport/LayoutChecks.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMimeData>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleFactory>
#include <QToolButton>
#include <QtTest>

using Purpose = CredentialStore::Purpose;
using Method = TransferSite::AuthMethod;

namespace {

// Marks a table row in which save() hands over no secret at all. rules() turns it into
// std::nullopt, which keeps "nothing to write" apart from a secret that happens to be empty.
const QString kNone = QStringLiteral("<none>");

// The starting point of most tests: a site that can be saved as it stands, so a Save button that
// is off can be put down to the test's own edit. The key path is filled for the key method alone;
// tests that switch a password site to a key therefore begin without a key file.
TransferSite savedSite(Method method = Method::Password)
{
    TransferSite site;
    site.name = QStringLiteral("Prod");
    site.host = QStringLiteral("example.org");
    site.username = QStringLiteral("ann");
    site.port = 22;
    site.authMethod = method;
    site.privateKeyPath = method == Method::PrivateKey ? QStringLiteral("~/.ssh/id_ed25519") : QString();
    return site;
}

// Reads straight from the credential store rather than from a model, to see what a save left
// behind. A missing secret, or one that cannot be read, comes back as an empty string, so the
// tables need one value for "nothing stored".
QString stored(const TransferSite &site, Purpose purpose)
{
    return CredentialStore::secret(site.id, purpose).value_or(QString());
}

// "host=x", "user=y", "name=z", "port=0", "proto=FTP", "method=key|password", "key=<path>", "secret=…".
void apply(SiteEditorModel &model, const QString &step)
{
    // The split is at the first '=', so a value may hold further ones. "secret=" gives an empty
    // value, which clears the field, and the blanks in "key= \t " reach the model untrimmed.
    const qsizetype eq = step.indexOf(u'=');
    const QString key = step.left(eq);
    const QString value = step.mid(eq + 1);
    if (key == QLatin1String("host"))
        model.setHost(value);
    else if (key == QLatin1String("user"))
        model.setUsername(value);
    else if (key == QLatin1String("name"))
        model.setName(value);
    else if (key == QLatin1String("port"))
        model.setPortText(value);
    else if (key == QLatin1String("proto"))
        model.setTransferProtocol(*TransferProtocolKinds::fromString(value));
    else if (key == QLatin1String("method"))
        model.setAuthMethod(value == QLatin1String("key") ? Method::PrivateKey : Method::Password);
    else if (key == QLatin1String("key"))
        model.setPrivateKeyPath(value);
    else if (key == QLatin1String("secret"))
        model.setSecret(value);
    else
        QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
}

// Looks the widget up by object name at any depth, so the names in the view are part of what these
// tests rely on. A missing child is named in the log before the null is returned, which explains
// the failure that follows in a caller that uses the pointer directly.
template <typename T>
T *child(QWidget *root, const QString &name)
{
    T *found = root->findChild<T *>(name);
    if (!found)
        qWarning("no child %s", qPrintable(name));
    return found;
}

// How a field's text is set: by the program, or by assistive technology through the field's
// accessible value or its editable text.
enum class TextWay { SetText, AccessibleValue, EditableText };

// None of the three ways is a key press, and QLineEdit emits textEdited for user edits but not for
// setText(). A form that listened to textEdited alone would miss the program's change.
void setTextThrough(QLineEdit *field, const QString &text, TextWay way)
{
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(field);
    switch (way) {
    case TextWay::SetText:
        field->setText(text);
        break;
    case TextWay::AccessibleValue:
        accessible->setText(QAccessible::Value, text);
        break;
    case TextWay::EditableText:
        // The range runs from 0 to the present character count, so the old text is replaced as a
        // whole: "22" becomes "2222", not "222222".
        accessible->editableTextInterface()->replaceText(0, accessible->textInterface()->characterCount(), text);
        break;
    }
}

// A row of a form is shown when its field is visible to the user.
bool shown(QWidget *w)
{
    // isVisibleTo() asks whether the widget would show along with its window, so a row hidden by
    // the form is told apart from a window that is not on screen. A null pointer counts as not
    // shown.
    return w && w->isVisibleTo(w->window());
}

} // namespace

// Needed for use as a test data column. The macro specialises a Qt template, so it has to stand
// outside the unnamed namespace and after the enum's definition.
Q_DECLARE_METATYPE(TextWay)

class TestSiteEditor : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    // Qt Test pairs a test with its table by name: rules_data() runs first and rules() then runs
    // once for each row. Rename the two together, or the test runs without its data.
    void rules_data();
    void rules();
    void methodSwitchByAccessibilityAction_data();
    void methodSwitchByAccessibilityAction();
    void notesNameTheSecretAndTheOldServer();
    void nearbyServerFillsTheDraft_data();
    void nearbyServerFillsTheDraft();
    void failedKeyringReadIsAnEmptyField();

    void formFollowsProtocolAndMethod();
    void keyFieldSaysWhenNoFileIsChosen();
    void fieldsStartAtTheLeadingEdge();
    void methodIsOneChoice();
    void portFieldTurnsSaveOff_data();
    void portFieldTurnsSaveOff();
    void typingStartsInTheFirstField_data();
    void typingStartsInTheFirstField();
    void fieldsFollowTheirTextHoweverSet_data();
    void fieldsFollowTheirTextHoweverSet();
    void saveHandsOverAndCloses();
    void cancelChangesNothing();
    void discoverySheetPickFillsTheForm();
    void keyFileChooserFillsThePath();

    void secretFieldButtons_data();
    void secretFieldButtons();
    void revealMasksAgainAfterTheLastReveal();
    void copyPutsOnlyThePlainSecret();
    void editsReachTheCaller();

    void warningsAndMethodCanBeRead_data();
    void warningsAndMethodCanBeRead();
    void notesFitWhenTheyAppear_data();
    void notesFitWhenTheyAppear();

private:
    // Kept here as well as in the shared slot so that a test can make the store's calls fail, as
    // failedKeyringReadIsAnEmptyField() does.
    std::shared_ptr<Platform::MemorySecretStore> m_store;
};

// Qt Test calls this before each test function and again for each data row, so a secret stored by
// one row cannot fill the field of the next. It also keeps the tests away from the user's real
// keyring.
void TestSiteEditor::init()
{
    m_store = std::make_shared<Platform::MemorySecretStore>();
    Platform::SecretStore::setShared(m_store);
}

// Runs after each row, also when a check has failed and the test function returned early. The
// shared slot is emptied before this object gives up its own reference.
void TestSiteEditor::cleanup()
{
    Platform::SecretStore::setShared(nullptr);
    m_store.reset();
}

// Each row gives the starting site, the two stored secrets and the edits in order, then what the
// model must say before the save and what the store must hold after it. "field" is the text in the
// secret field, "note" the one about a filled-in secret, "warning" the one about a changed server
// or user. The order of the steps matters: some rows differ in little else.
void TestSiteEditor::rules_data()
{
    QTest::addColumn<QString>("start"); // "new", "saved", "savedKey", "savedFtp"
    QTest::addColumn<QString>("storedPassword");
    QTest::addColumn<QString>("storedPassphrase");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("canSave");
    QTest::addColumn<qint64>("port");
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("note");
    QTest::addColumn<bool>("warning");
    QTest::addColumn<QString>("handedOver"); // kNone: no secret for the callback
    QTest::addColumn<QString>("passwordAfter");
    QTest::addColumn<QString>("passphraseAfter");

    const QString none;
    // The typed "pw" is handed over, and the callback's part in rules() writes it to the password
    // slot because the method is still Password.
    QTest::newRow("new site, typed password") << "new" << none << none
        << QStringList{"host=h.example", "user=u", "name=Box", "secret=pw"} << "New Site" << true << qint64(22)
        << "pw" << false << false << "pw" << "pw" << none;
    // Nothing is typed, so Save is off, yet the port already reads 22: the default comes with the
    // new site.
    QTest::newRow("new site left blank") << "new" << none << none << QStringList{} << "New Site" << false
        << qint64(22) << none << false << false << kNone << none << none;
    // The field shows the stored password but nobody touched it, so nothing is handed over and
    // both secrets stay as they were.
    QTest::newRow("saved, untouched") << "saved" << "s3cret" << "pp" << QStringList{} << "Prod" << true << qint64(22)
        << "s3cret" << true << false << kNone << "s3cret" << "pp";
    // Clearing the field removes the passphrase along with the password. No secret is handed over,
    // so the deletion is the work of save() itself.
    QTest::newRow("saved, field cleared") << "saved" << "s3cret" << "pp" << QStringList{"secret="} << "Prod" << true
        << qint64(22) << none << true << false << kNone << none << none;
    // A replacement reaches the slot of the current method alone: the password becomes "new" while
    // "pp" stays.
    QTest::newRow("saved, replaced") << "saved" << "s3cret" << "pp" << QStringList{"secret=new"} << "Prod" << true
        << qint64(22) << "new" << true << false << "new" << "new" << "pp";
    // The stored password belongs to the old server, so the field empties and the note gives way
    // to the warning. Saving like this drops the old password instead of keeping it for other.org.
    QTest::newRow("host changed, field left empty") << "saved" << "s3cret" << none << QStringList{"host=other.org"}
        << "Prod" << true << qint64(22) << none << false << true << kNone << none << none;
    // The warning stays up after a new secret is typed; it follows the change of server, not the
    // state of the field.
    QTest::newRow("host changed, new secret typed") << "saved" << "s3cret" << none
        << QStringList{"host=other.org", "secret=fresh"} << "Prod" << true << qint64(22) << "fresh" << false << true
        << "fresh" << "fresh" << none;
    // The same two edits as in the row before but the other way round. Only a secret filled in
    // from the store is taken out by a change of host; typed text is the user's and stays.
    QTest::newRow("typed before the host changed stays") << "saved" << "s3cret" << none
        << QStringList{"secret=typed", "host=other.org"} << "Prod" << true << qint64(22) << "typed" << false << true
        << "typed" << "typed" << none;
    // "ann" and "Ann" can be two accounts on one server, so the comparison is exact.
    QTest::newRow("user name case counts as a change") << "saved" << "s3cret" << none << QStringList{"user=Ann"}
        << "Prod" << true << qint64(22) << none << false << true << kNone << none << none;
    // Back at the old server the stored password is valid again: it refills the field, the warning
    // goes, and saving leaves both secrets alone.
    QTest::newRow("host changed back refills the field") << "saved" << "s3cret" << "pp"
        << QStringList{"host=other.org", "host=example.org"} << "Prod" << true << qint64(22) << "s3cret" << true
        << false << kNone << "s3cret" << "pp";
    // Typing "x" and deleting it counts as typing although the field ends up empty. Returning to
    // the old host must not refill it, and saving then removes the stored password, as a cleared
    // field does.
    QTest::newRow("host changed back after typing keeps the typing") << "saved" << "s3cret" << none
        << QStringList{"host=other.org", "secret=x", "secret=", "host=example.org"} << "Prod" << true << qint64(22)
        << none << true << false << kNone << none << none;
    // The method switch does not bring back the old server's passphrase: the field stays empty
    // under the warning, and saving removes both secrets.
    QTest::newRow("host changed, then the method") << "saved" << "s3cret" << "pp"
        << QStringList{"host=other.org", "method=key", "key=/k/id"} << "Prod" << true << qint64(22) << none << false << true
        << kNone << none << none;
    // With nothing stored there is no secret that could go to the wrong server, so a changed host
    // raises no warning.
    QTest::newRow("no stored secret, host changed") << "saved" << none << none << QStringList{"host=other.org"}
        << "Prod" << true << qint64(22) << none << false << false << kNone << none << none;
    // The field is empty because no passphrase is stored, not because the user cleared it. Saving
    // must therefore leave the password in place.
    QTest::newRow("method switched, only a password stored") << "saved" << "s3cret" << none
        << QStringList{"method=key", "key=/k/id"} << "Prod" << true << qint64(22) << none << false << false << kNone << "s3cret"
        << none;
    // Switching the method loads the other secret and drops what was typed for the first: "typed"
    // reaches neither slot, and the field shows "pp" as an untouched stored value.
    QTest::newRow("method switched to a stored passphrase") << "saved" << "s3cret" << "pp"
        << QStringList{"secret=typed", "method=key", "key=/k/id"} << "Prod" << true << qint64(22) << "pp" << true << false << kNone
        << "s3cret" << "pp";
    // The mirror of the replaced password: "pp2" goes to the passphrase slot and "s3cret" is left
    // alone.
    QTest::newRow("key site, passphrase replaced") << "savedKey" << "s3cret" << "pp" << QStringList{"secret=pp2"}
        << "Prod" << true << qint64(22) << "pp2" << true << false << "pp2" << "s3cret" << "pp2";
    // A key site without a key file could only fail to connect: it is not saved.
    QTest::newRow("key site, key file cleared") << "savedKey" << none << none << QStringList{"key="} << "Prod"
        << false << qint64(22) << none << false << false << kNone << none << none;
    // A path made of blanks counts as no path.
    QTest::newRow("key path of blanks") << "savedKey" << none << none << QStringList{"key= \t "} << "Prod"
        << false << qint64(22) << none << false << false << kNone << none << none;
    QTest::newRow("switched to a key, none chosen") << "saved" << none << none << QStringList{"method=key"} << "Prod"
        << false << qint64(22) << none << false << false << kNone << none << none;
    QTest::newRow("switched to a key, one chosen") << "saved" << none << none
        << QStringList{"method=key", "key=~/.ssh/id_rsa"} << "Prod" << true << qint64(22) << none << false << false
        << kNone << none << none;
    // The method is set to a key and no file is named, yet Save stays on: the key file is required
    // for SFTP, not for FTP.
    QTest::newRow("FTP site: no key file asked for") << "savedFtp" << none << none << QStringList{"method=key"}
        << "Prod" << true << qint64(21) << none << false << false << kNone << none << none;
    // The site sits on SFTP's default port, so the port moves with the protocol, from 22 to 21.
    QTest::newRow("FTP and back: the default port follows") << "saved" << none << none
        << QStringList{"proto=FTP"} << "Prod" << true << qint64(21) << none << false << false << kNone << none << none;
    QTest::newRow("FTP to SFTP on 21 gives 22") << "savedFtp" << none << none << QStringList{"proto=SFTP"} << "Prod"
        << true << qint64(22) << none << false << false << kNone << none << none;
    // 2222 is neither protocol's default, so it is taken as the user's choice and survives both
    // switches.
    QTest::newRow("a chosen port stays") << "saved" << none << none
        << QStringList{"port=2222", "proto=FTP", "proto=SFTP"} << "Prod" << true << qint64(2222) << none << false
        << false << kNone << none << none;
    // Port text that cannot be used leaves 0 in the draft, in this row and the two after it, and 0
    // turns Save off.
    QTest::newRow("port 0") << "saved" << none << none << QStringList{"port=0"} << "Prod" << false << qint64(0)
        << none << false << false << kNone << none << none;
    QTest::newRow("port 65536") << "saved" << none << none << QStringList{"port=65536"} << "Prod" << false
        << qint64(0) << none << false << false << kNone << none << none;
    // The separator makes the text invalid; it is not skipped to read 2222.
    QTest::newRow("port with a separator") << "saved" << none << none << QStringList{"port=2,222"} << "Prod" << false
        << qint64(0) << none << false << false << kNone << none << none;
    // Empty port text is only a passing state: 65535, the highest port, makes the site valid
    // again.
    QTest::newRow("port fixed again") << "saved" << none << none << QStringList{"port=", "port=65535"} << "Prod"
        << true << qint64(65535) << none << false << false << kNone << none << none;
    // A host made of spaces counts as missing.
    QTest::newRow("host of spaces") << "saved" << none << none << QStringList{"host=   "} << "Prod" << false
        << qint64(22) << none << false << false << kNone << none << none;
    QTest::newRow("empty user name") << "saved" << none << none << QStringList{"user="} << "Prod" << false
        << qint64(22) << none << false << false << kNone << none << none;
    // The title falls back to the host when trimming leaves nothing of the nickname.
    QTest::newRow("blank nickname: title is the host") << "saved" << none << none << QStringList{"name= \t"}
        << "example.org" << true << qint64(22) << none << false << false << kNone << none << none;
    QTest::newRow("nickname trimmed in the title") << "saved" << none << none << QStringList{"name=  Box "} << "Box"
        << true << qint64(22) << none << false << false << kNone << none << none;
}

// Runs one row in four stages: store the secrets, build the model and apply the steps, check what
// the model says, then save and check the store. The checks on the field and notes come before
// save(), which may delete secrets.
void TestSiteEditor::rules()
{
    QFETCH(QString, start);
    QFETCH(QString, storedPassword);
    QFETCH(QString, storedPassphrase);
    QFETCH(QStringList, steps);

    // For "new" the site stays as default-constructed, and isNew() below has to agree with that;
    // no flag is passed to the model.
    TransferSite site;
    if (start != QLatin1String("new"))
        site = savedSite(start == QLatin1String("savedKey") ? Method::PrivateKey : Method::Password);
    if (start == QLatin1String("savedFtp")) {
        site.transferProtocol = TransferProtocolKind::Ftp;
        site.port = 21;
    }
    // Both have to be in the store before the model is built: rows without steps already expect
    // the field to be filled. The store holds the two purposes under the same site id.
    CredentialStore::setSecret(storedPassword, site.id, Purpose::Password);
    CredentialStore::setSecret(storedPassphrase, site.id, Purpose::KeyPassphrase);

    SiteEditorModel model(site);
    QCOMPARE(model.isNew(), start == QLatin1String("new"));
    for (const QString &step : steps)
        apply(model, step);

    QTEST(model.title(), "title");
    QTEST(model.canSave(), "canSave");
    // Only the key file holds Save back here: its note says so while it does.
    QCOMPARE(model.keyFileNote().has_value(), model.draft().isValid() && !model.canSave());
    QTEST(model.draft().port, "port");
    QTEST(model.secret(), "field");
    QTEST(model.storedSecretNote().has_value(), "note");
    QTEST(model.identityWarning().has_value(), "warning");

    // Save, then what the hub's callback does with the secret.
    const SiteEditorModel::SaveRequest request = model.save();
    QFETCH(QString, handedOver);
    // The marker is compared as nullopt. A row that expects an empty optional fails if save()
    // hands over an empty string instead.
    QCOMPARE(request.newSecret, handedOver == kNone ? std::nullopt : std::optional<QString>(handedOver));
    // Saving must keep the site's identity, since secrets are filed under its id, and must carry
    // along a setting that none of the steps touches.
    QCOMPARE(request.site.id, site.id);
    QCOMPARE(request.site.connectionTimeout, site.connectionTimeout);
    // The slot follows the method of the saved site, not the one it started with. In a row that
    // switched to a key, a handed-over secret would be a passphrase.
    if (request.newSecret) {
        CredentialStore::setSecret(*request.newSecret, request.site.id,
                                   request.site.authMethod == Method::PrivateKey ? Purpose::KeyPassphrase
                                                                                 : Purpose::Password);
    }
    // By now the store shows both halves of the save: deletions made inside save() and the write
    // above. Example: "saved, replaced" ends with "new" and "pp".
    QTEST(stored(site, Purpose::Password), "passwordAfter");
    QTEST(stored(site, Purpose::KeyPassphrase), "passphraseAfter");
}

void TestSiteEditor::notesNameTheSecretAndTheOldServer()
{
    TransferSite site = savedSite(Method::PrivateKey);
    // Upper case and a trailing blank are on purpose. The warning has to quote the host as stored,
    // which is why the expected text below has two spaces before the dash.
    site.host = QStringLiteral("Example.org ");
    CredentialStore::setSecret(QStringLiteral("pp"), site.id, Purpose::KeyPassphrase);
    SiteEditorModel model(site);
    QCOMPARE(model.storedSecretNote(),
             QStringLiteral("The saved passphrase is filled in. Leave it alone to keep it, type over it to replace it, "
                            "or clear the field to remove it."));
    // The two spellings differ in case and a trailing blank, and the model treats that as another
    // server: the note goes and the warning appears.
    model.setHost(QStringLiteral("example.org"));
    QCOMPARE(model.storedSecretNote(), std::nullopt);
    // The old identity exactly as stored, and "password" whatever the method.
    QCOMPARE(model.identityWarning(),
             QString::fromUtf8("You changed the server or user name. The saved password belongs to ann@Example.org  — "
                               "enter the password for this one."));
}

// "name" is the nickname before the pick, "hostname" and "port" are what discovery has found out
// so far, possibly nothing. The last three columns are the draft after the pick.
void TestSiteEditor::nearbyServerFillsTheDraft_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<std::optional<QString>>("hostname");
    QTest::addColumn<std::optional<qint64>>("port");
    QTest::addColumn<QString>("host");
    QTest::addColumn<qint64>("wantedPort");
    QTest::addColumn<QString>("wantedName");

    // Without a resolved host name one is made from the service name: the apostrophe is dropped,
    // the space becomes a hyphen and ".local" is added. With no port known, the draft has SFTP's
    // 22.
    QTest::newRow("unresolved, no port") << "" << std::optional<QString>() << std::optional<qint64>()
                                         << "Anns-Box.local" << qint64(22) << "Ann’s Box";
    // A nickname of blanks looks empty to the user, so the server's name takes its place.
    QTest::newRow("resolved with a port") << " \t" << std::optional<QString>("box.local")
                                          << std::optional<qint64>(2200) << "box.local" << qint64(2200) << "Ann’s Box";
    // A nickname the user can see is kept, while host and port are still taken from the server.
    QTest::newRow("visible nickname stays") << "Mine" << std::optional<QString>("box.local")
                                            << std::optional<qint64>(22) << "box.local" << qint64(22) << "Mine";
}

void TestSiteEditor::nearbyServerFillsTheDraft()
{
    QFETCH(QString, name);
    QFETCH(std::optional<QString>, hostname);
    QFETCH(std::optional<qint64>, port);
    TransferSite site = savedSite();
    site.name = name;
    site.transferProtocol = TransferProtocolKind::Sftp;
    CredentialStore::setSecret(QStringLiteral("s3cret"), site.id, Purpose::Password);
    SiteEditorModel model(site);
    QSignalSpy portText(&model, &SiteEditorModel::portTextReplaced);

    DiscoveredServer server;
    // The id serves as the service's name: the expected nickname, and the host name of the
    // unresolved row, both come from it.
    server.id = QString::fromUtf8("Ann’s Box");
    server.hostname = hostname;
    server.port = port;
    model.applyDiscoveredServer(server);

    QTEST(model.draft().host, "host");
    QTEST(model.draft().port, "wantedPort");
    QTEST(model.draft().name, "wantedName");
    // Discovery knows nothing about accounts, so the user name has to come through unchanged.
    QCOMPARE(model.draft().username, QStringLiteral("ann"));
    // A new host is a new identity: the old server's password leaves the field.
    QVERIFY(model.identityWarning().has_value());
    QCOMPARE(model.secret(), QString());
}

void TestSiteEditor::failedKeyringReadIsAnEmptyField()
{
    const TransferSite site = savedSite();
    CredentialStore::setSecret(QStringLiteral("s3cret"), site.id, Purpose::Password);
    // Makes reads fail while the secret stays in the store. It has to be set after setSecret() and
    // before the model is built, because the model reads the secret on construction.
    m_store->failCalls(Platform::MemorySecretStore::Call::Copy,
                       Platform::SecretStatus::failed(QStringLiteral("g-io-error-quark"), 24));
    SiteEditorModel model(site);
    QCOMPARE(model.secret(), QString());
    // A failed read is treated like no stored secret, so the form makes no promise about a
    // password it could not show.
    QVERIFY(!model.hasStoredSecret());
    QCOMPARE(model.storedSecretNote(), std::nullopt);
    // The store works again from here on. Were save() to delete the password, the deletion would
    // go through and show in the last check, which itself needs a working read.
    m_store->clearFailures();
    // Save with the empty field deletes nothing: nothing was read.
    QCOMPARE(model.save().newSecret, std::nullopt);
    QCOMPARE(stored(site, Purpose::Password), QStringLiteral("s3cret"));
}

void TestSiteEditor::formFollowsProtocolAndMethod()
{
    TransferSite site = savedSite(Method::PrivateKey);
    site.transferProtocol = TransferProtocolKind::Ftp;
    site.port = 21;
    // The empty braces stand for a save callback that is not set; this test never presses Save.
    SiteEditorView editor(site, false, {});
    editor.show();

    auto *note = child<QWidget>(&editor, QStringLiteral("protocolNote"));
    QVERIFY(shown(note));
    QCOMPARE(note->accessibleName(), QStringLiteral("FTP isn't implemented yet — this build speaks SFTP only."));
    QVERIFY(!shown(child<QWidget>(&editor, QStringLiteral("findServersButton"))));
    QVERIFY(!shown(child<QWidget>(&editor, QStringLiteral("methodPassword"))));
    // The key views follow the method although the picker is hidden.
    QVERIFY(shown(child<QWidget>(&editor, QStringLiteral("privateKeyField"))));
    QVERIFY(shown(child<QWidget>(&editor, QStringLiteral("passphraseEntry"))));
    QVERIFY(!shown(child<QWidget>(&editor, QStringLiteral("passwordEntry"))));
    // Save is on because the site has a host, a user and a port; the protocol note informs but
    // does not block.
    QVERIFY(child<QPushButton>(&editor, QStringLiteral("saveButton"))->isEnabled());

    auto *protocol = child<QComboBox>(&editor, QStringLiteral("protocolPicker"));
    // setCurrentIndex() does not emit activated(), which QComboBox keeps for a choice by the user,
    // so the signal is sent by hand. Index 0 is SFTP here.
    protocol->setCurrentIndex(0);
    emit protocol->activated(0);
    // 21 was the default of the protocol just left, so the port field follows to 22.
    QCOMPARE(child<QLineEdit>(&editor, QStringLiteral("portField"))->text(), QStringLiteral("22"));
    QVERIFY(!shown(note));
    QVERIFY(shown(child<QWidget>(&editor, QStringLiteral("findServersButton"))));
    auto *password = child<QAbstractButton>(&editor, QStringLiteral("methodPassword"));
    QVERIFY(shown(password));
    // The key's rows give way to the password's at once, without a save or a reopening of the
    // form.
    password->click();
    QVERIFY(shown(child<QWidget>(&editor, QStringLiteral("passwordEntry"))));
    QVERIFY(!shown(child<QWidget>(&editor, QStringLiteral("privateKeyField"))));
    QVERIFY(!shown(child<QWidget>(&editor, QStringLiteral("privateKeyNote"))));
}

// An empty key field looks empty and says, beside the field, why Save waits for it.
void TestSiteEditor::keyFieldSaysWhenNoFileIsChosen()
{
    TransferSite site = savedSite(Method::PrivateKey);
    site.privateKeyPath.clear();
    SiteEditorView editor(site, false, {});
    editor.show();
    auto *field = child<QLineEdit>(&editor, QStringLiteral("privateKeyField"));
    auto *note = child<SheetNote>(&editor, QStringLiteral("keyFileNote"));
    auto *save = child<QPushButton>(&editor, QStringLiteral("saveButton"));
    // The pointers are used directly below, so a renamed widget ends the test here instead of
    // crashing it.
    QVERIFY(field && note && save);
    // Nothing in it that reads like a chosen file.
    QCOMPARE(field->text(), QString());
    QCOMPARE(field->placeholderText(), QString());
    QVERIFY(shown(note));
    QCOMPARE(note->accessibleName(), *editor.model()->keyFileNote());
    QVERIFY(note->accessibleName().contains(QStringLiteral("private key file")));
    // The reason is also tied to the field itself, so a screen reader speaks it when the field has
    // the focus.
    QCOMPARE(field->accessibleDescription(), note->accessibleName());
    QVERIFY(!save->isEnabled());

    QTest::keyClicks(field, QStringLiteral("~/.ssh/id_ed25519"));
    QVERIFY(!shown(note));
    QVERIFY(save->isEnabled());
    // The description has to go together with the note; otherwise assistive technology would still
    // report a problem that is solved.
    QCOMPARE(field->accessibleDescription(), QString());
    // Back to a password: the key file plays no part.
    field->clear();
    // Clearing the path turns Save off again while the key is the method. The switch to a password
    // below turns it on with the path still empty.
    QVERIFY(!save->isEnabled());
    child<QAbstractButton>(&editor, QStringLiteral("methodPassword"))->click();
    QVERIFY(save->isEnabled());
    QVERIFY(!shown(note));
}

// A long host or path shows its beginning, as in the other forms of the desktop.
void TestSiteEditor::fieldsStartAtTheLeadingEdge()
{
    SiteEditorView editor(savedSite(Method::PrivateKey), false, {});
    editor.show();
    // Collecting names instead of stopping at the first field makes a failure list all the fields
    // that are out of line. Hidden fields are included, since findChildren() does not look at
    // visibility.
    QStringList trailing;
    for (QLineEdit *field : editor.findChildren<QLineEdit *>()) {
        if (!(field->alignment() & Qt::AlignLeft))
            trailing << field->objectName();
    }
    QCOMPARE(trailing, QStringList());
    // Guards the loop above: with no fields found, it would pass without having checked anything.
    QVERIFY(editor.findChildren<QLineEdit *>().size() >= 7);
}

// The two methods are one exclusive choice for assistive technology, as radio buttons.
void TestSiteEditor::methodIsOneChoice()
{
    SiteEditorView editor(savedSite(), false, {});
    editor.show();
    auto *password = child<QAbstractButton>(&editor, QStringLiteral("methodPassword"));
    auto *key = child<QAbstractButton>(&editor, QStringLiteral("methodPrivateKey"));
    // The loop below dereferences both, so a missing button has to stop the test first.
    QVERIFY(password && key);
    for (QAbstractButton *button : {password, key}) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(button);
        QVERIFY(accessible);
        QCOMPARE(accessible->role(), QAccessible::RadioButton);
        QCOMPARE(accessible->state().checked, button == password);
        // The name comes from the group around the buttons: a screen reader needs it to say what
        // the choice is about.
        QCOMPARE(accessible->parent()->text(QAccessible::Name), QStringLiteral("Method"));
    }
    // One click has to change three things: this button on, the other off, and the draft's method
    // along with them.
    key->click();
    QVERIFY(key->isChecked());
    QVERIFY(!password->isChecked());
    QCOMPARE(editor.model()->draft().authMethod, Method::PrivateKey);
}

void TestSiteEditor::methodSwitchByAccessibilityAction_data()
{
    QTest::addColumn<bool>("toKey");
    QTest::newRow("to the key") << true;
    QTest::newRow("back to the password") << false;
}

// The segment's accessibility action does what a click does: the fields follow the method.
void TestSiteEditor::methodSwitchByAccessibilityAction()
{
    QFETCH(bool, toKey);
    TransferSite site = savedSite();
    site.transferProtocol = TransferProtocolKind::Sftp;
    // The site starts with the method opposite to the one the action is to choose, so the row
    // cannot pass without a switch.
    site.authMethod = toKey ? TransferSite::AuthMethod::Password : TransferSite::AuthMethod::PrivateKey;
    SiteEditorView editor(site, false, {});
    editor.show();
    QVERIFY(shown(child<QWidget>(&editor, toKey ? QStringLiteral("passwordEntry") : QStringLiteral("privateKeyField"))));
    auto *segment = child<QAbstractButton>(&editor, toKey ? QStringLiteral("methodPrivateKey") : QStringLiteral("methodPassword"));
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(segment);
    QVERIFY(accessible && accessible->actionInterface());
    const QStringList actions = accessible->actionInterface()->actionNames();
    QVERIFY(!actions.isEmpty());
    // The action is taken from the button's own list rather than by a fixed name, since what a
    // button offers depends on its kind.
    accessible->actionInterface()->doAction(actions.first());
    // The action may take effect only after events have run, so this check and the next one wait.
    // The last two do not: the rows are expected to change together.
    QTRY_VERIFY(segment->isChecked());
    QTRY_COMPARE(shown(child<QWidget>(&editor, QStringLiteral("privateKeyField"))), toKey);
    QCOMPARE(shown(child<QWidget>(&editor, QStringLiteral("passphraseEntry"))), toKey);
    QCOMPARE(shown(child<QWidget>(&editor, QStringLiteral("passwordEntry"))), !toKey);
}

// The rows with letters need the field to accept the letter. If it swallowed the "a" of "22a", the
// text would be the valid port 22 and Save would stay on.
void TestSiteEditor::portFieldTurnsSaveOff_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("0") << "0" << false;
    QTest::newRow("65536") << "65536" << false;
    QTest::newRow("70000") << "70000" << false;
    QTest::newRow("letters") << "2x" << false;
    QTest::newRow("digits then a letter") << "22a" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("2222") << "2222" << true;
}

// A port that is no port turns Save off, and a note beside the field says why.
void TestSiteEditor::portFieldTurnsSaveOff()
{
    QFETCH(QString, typed);
    QFETCH(bool, enabled);
    SiteEditorView editor(savedSite(), false, {});
    editor.show();
    auto *port = child<QLineEdit>(&editor, QStringLiteral("portField"));
    auto *note = child<SheetNote>(&editor, QStringLiteral("portNote"));
    QVERIFY(note);
    // The saved site starts with port 22, so the note has nothing to say before the typing.
    QVERIFY(!shown(note));
    // The old port is removed by key presses, as a user would do it, so that the typed text does
    // not end up behind "22".
    port->selectAll();
    QTest::keyClick(port, Qt::Key_Backspace);
    QTest::keyClicks(port, typed);
    QCOMPARE(child<QPushButton>(&editor, QStringLiteral("saveButton"))->isEnabled(), enabled);
    QCOMPARE(shown(note), !enabled);
    if (!enabled) {
        QCOMPARE(note->accessibleName(), QStringLiteral("Enter a port number from 1 to 65535."));
        // Note and accessible description are checked as a pair: both carry the reason while the
        // port is bad, and the description is empty once it is good.
        QCOMPARE(port->accessibleDescription(), note->accessibleName());
    } else {
        QCOMPARE(port->accessibleDescription(), QString());
    }
}

void TestSiteEditor::typingStartsInTheFirstField_data()
{
    QTest::addColumn<bool>("isNew");
    QTest::newRow("New Site") << true;
    QTest::newRow("Edit Site") << false;
}

// Opened from the keyboard, the editor takes what is typed next in its first field.
void TestSiteEditor::typingStartsInTheFirstField()
{
    QFETCH(bool, isNew);
    QMainWindow window;
    window.resize(800, 600);
    window.show();
    window.activateWindow();
    // Keyboard focus goes to the active window, so the focus checks below mean something only once
    // this window has become active.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // On the heap because WA_DeleteOnClose makes the dialog delete itself when it closes. The
    // reject() at the end does that, and the pointer is not used after it.
    auto *editor = new SiteEditorView(isNew ? TransferSite() : savedSite(), isNew, {}, &window);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->open();
    QCOMPARE(editor->windowModality(), Qt::WindowModal);
    // open() returns at once and the activation follows through events, hence the waiting checks.
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget *>(editor));
    auto *nickname = child<QLineEdit>(editor, QStringLiteral("nicknameField"));
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(nickname));
    // A saved name is selected: typing replaces it, an arrow key keeps it.
    QCOMPARE(nickname->selectedText(), isNew ? QString() : QStringLiteral("Prod"));
    // Typed into whichever widget has the focus, not into the field directly. Both rows end with "
    // B": a new site starts empty, and for a saved one the selected "Prod" is replaced.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral(" B"));
    QCOMPARE(nickname->text(), QStringLiteral(" B"));
    // The draft keeps the leading blank as typed; trimming happens for the title, as rules_data()
    // shows.
    QCOMPARE(editor->model()->draft().name, nickname->text());
    editor->reject();
}

void TestSiteEditor::fieldsFollowTheirTextHoweverSet_data()
{
    QTest::addColumn<TextWay>("way");
    QTest::newRow("set by the program") << TextWay::SetText;
    QTest::newRow("accessible value") << TextWay::AccessibleValue;
    QTest::newRow("accessible editable text") << TextWay::EditableText;
}

// A site can be added without a key press: the form follows its fields whatever set their text.
void TestSiteEditor::fieldsFollowTheirTextHoweverSet()
{
    QFETCH(TextWay, way);
    // Both editors of this test append here, so the sizes below count saves across the two: 1
    // after the first, 2 after the second.
    QList<std::pair<TransferSite, std::optional<QString>>> calls;
    SiteEditorView editor(TransferSite(), true, [&](const TransferSite &saved, std::optional<QString> secret) {
        calls.append({saved, secret});
    });
    editor.show();
    auto *save = child<QPushButton>(&editor, QStringLiteral("saveButton"));
    // A blank new site cannot be saved. From here on the button shows whether the text set below
    // has reached the model.
    QVERIFY(!save->isEnabled());
    setTextThrough(child<QLineEdit>(&editor, QStringLiteral("nicknameField")), QStringLiteral("Lab"), way);
    setTextThrough(child<QLineEdit>(&editor, QStringLiteral("serverField")), QStringLiteral("lab.example"), way);
    setTextThrough(child<QLineEdit>(&editor, QStringLiteral("userNameField")), QStringLiteral("ann"), way);
    QVERIFY(save->isEnabled());
    // A bad port set without a key press has to turn Save off too, not only a good one turn it on.
    setTextThrough(child<QLineEdit>(&editor, QStringLiteral("portField")), QStringLiteral("0"), way);
    QVERIFY(!save->isEnabled());
    setTextThrough(child<QLineEdit>(&editor, QStringLiteral("portField")), QStringLiteral("2222"), way);
    setTextThrough(child<QLineEdit>(&editor, QStringLiteral("remotePathField")), QStringLiteral("/srv"), way);
    setTextThrough(child<QLineEdit>(&editor, QStringLiteral("passwordEntry")), QStringLiteral("pw 1"), way);
    // The title still says "New Site" although the nickname is now "Lab": a site being added does
    // not take its name as the title.
    QCOMPARE(editor.windowTitle(), QStringLiteral("New Site"));
    QVERIFY(save->isEnabled());
    save->click();

    QCOMPARE(calls.size(), 1);
    const TransferSite &saved = calls[0].first;
    QCOMPARE(saved.name, QStringLiteral("Lab"));
    QCOMPARE(saved.host, QStringLiteral("lab.example"));
    QCOMPARE(saved.username, QStringLiteral("ann"));
    QCOMPARE(saved.port, qint64(2222));
    QCOMPARE(saved.remotePath, QStringLiteral("/srv"));
    // The blank inside "pw 1" must survive, since a secret is passed on as it was entered.
    QCOMPARE(calls[0].second, std::optional<QString>(QStringLiteral("pw 1")));

    // The key's fields too.
    SiteEditorView keyEditor(savedSite(Method::PrivateKey), false, [&](const TransferSite &saved, std::optional<QString> secret) {
        calls.append({saved, secret});
    });
    keyEditor.show();
    // Replaces the path the site came with; the saved copy must carry the new one.
    setTextThrough(child<QLineEdit>(&keyEditor, QStringLiteral("privateKeyField")), QStringLiteral("/k/id"), way);
    setTextThrough(child<QLineEdit>(&keyEditor, QStringLiteral("passphraseEntry")), QStringLiteral("pp"), way);
    child<QPushButton>(&keyEditor, QStringLiteral("saveButton"))->click();
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls[1].first.privateKeyPath, QStringLiteral("/k/id"));
    QCOMPARE(calls[1].second, std::optional<QString>(QStringLiteral("pp")));
}

void TestSiteEditor::saveHandsOverAndCloses()
{
    const TransferSite site = savedSite();
    // Both purposes are stored although the site uses a password, to show below that clearing the
    // field removes the passphrase too.
    CredentialStore::setSecret(QStringLiteral("s3cret"), site.id, Purpose::Password);
    CredentialStore::setSecret(QStringLiteral("pp"), site.id, Purpose::KeyPassphrase);
    QList<std::pair<TransferSite, std::optional<QString>>> calls;
    SiteEditorView editor(site, false, [&](const TransferSite &saved, std::optional<QString> secret) {
        // The cleared case deletes before the callback runs.
        QVERIFY(!CredentialStore::hasSecret(saved.id, Purpose::Password));
        // Not reached when the check above fails, because QVERIFY returns from the lambda. The
        // list then stays empty and the size check after the click fails as well.
        calls.append({saved, secret});
    });
    editor.show();
    auto *password = child<QLineEdit>(&editor, QStringLiteral("passwordEntry"));
    QCOMPARE(password->text(), QStringLiteral("s3cret"));
    // A stored password is filled in masked; it takes a press of the reveal button to read it.
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QVERIFY(shown(child<QWidget>(&editor, QStringLiteral("storedSecretNote"))));
    // clear() empties the field by program; the letter and the Backspace then make it an edit by
    // the user that ends empty, which is what asks for the deletion.
    password->clear();
    QTest::keyClick(password, Qt::Key_A);
    QTest::keyClick(password, Qt::Key_Backspace);
    QTest::keyClicks(child<QLineEdit>(&editor, QStringLiteral("remotePathField")), QStringLiteral("/srv"));
    child<QPushButton>(&editor, QStringLiteral("saveButton"))->click();

    QCOMPARE(calls.size(), 1);
    // The callback gets no secret for a cleared field: there is nothing left to write, as the
    // deletion has already happened.
    QCOMPARE(calls[0].second, std::nullopt);
    QCOMPARE(calls[0].first.remotePath, QStringLiteral("/srv"));
    QCOMPARE(calls[0].first.name, QStringLiteral("Prod"));
    QVERIFY(!CredentialStore::hasSecret(site.id, Purpose::KeyPassphrase));
    QCOMPARE(editor.result(), int(QDialog::Accepted));
    QVERIFY(!editor.isVisible());
}

void TestSiteEditor::cancelChangesNothing()
{
    const TransferSite site = savedSite();
    CredentialStore::setSecret(QStringLiteral("s3cret"), site.id, Purpose::Password);
    int calls = 0;
    SiteEditorView editor(site, false, [&](const TransferSite &, std::optional<QString>) { ++calls; });
    editor.show();
    // Either edit would cost the stored password if it were saved: the cleared field asks for its
    // removal, and the changed host cuts it off from its server. Cancel has to discard both.
    child<QLineEdit>(&editor, QStringLiteral("passwordEntry"))->clear();
    QTest::keyClicks(child<QLineEdit>(&editor, QStringLiteral("serverField")), QStringLiteral("x"));
    child<QPushButton>(&editor, QStringLiteral("cancelButton"))->click();
    QCOMPARE(calls, 0);
    QCOMPARE(stored(site, Purpose::Password), QStringLiteral("s3cret"));
    QCOMPARE(editor.result(), int(QDialog::Rejected));
}

void TestSiteEditor::discoverySheetPickFillsTheForm()
{
    // Declared before the editor so that it is destroyed after it; the sheet's discovery works
    // with this backend through a plain pointer.
    Platform::DnsSd::FakeBackend backend;
    TransferSite blank;
    SiteEditorView editor(blank, true, {});
    // Has to come before the click, which opens the sheet that uses the backend.
    editor.setDiscoveryBackend(&backend);
    editor.show();
    child<QToolButton>(&editor, QStringLiteral("findServersButton"))->click();
    ServerDiscoverySheet *sheet = editor.discoverySheet();
    QVERIFY(sheet);
    // Knocks stay off the network.
    sheet->discovery()->setKnock([](QString, quint16, double) -> QCoro::Task<bool> { co_return true; });
    // The browser for the SFTP service type appears once the sheet has started to search; there is
    // nothing to report through before that.
    QTRY_VERIFY(backend.browser(ServerDiscovery::sftpServiceType()));
    // The answer is set before the service is reported, so that it is ready when the sheet
    // resolves the name. The lambda is called on the spot and hands over its result.
    backend.setAnswer(QStringLiteral("Lab Box"), [] {
        Platform::DnsSd::ResolvedService r;
        r.hostName = QStringLiteral("lab.local");
        r.port = 2200;
        r.addresses = {QHostAddress(QHostAddress::LocalHost)};
        return r;
    }());
    backend.browser(ServerDiscovery::sftpServiceType())
        ->reportServices({Platform::DnsSd::ServiceInstance{QStringLiteral("Lab Box"), ServerDiscovery::sftpServiceType(),
                                                          QStringLiteral("local"), 2, Platform::DnsSd::Protocol::IPv4}});
    QTRY_COMPARE(sheet->list()->count(), 1);
    // The row can be listed before its name is resolved. Picked too early it would give a host
    // made from the service name and the default port, as in nearbyServerFillsTheDraft_data().
    // value(0) yields a blank server while the list is empty.
    QTRY_VERIFY(sheet->discovery()->servers().value(0).port.has_value());
    sheet->pick(0);
    QCOMPARE(child<QLineEdit>(&editor, QStringLiteral("serverField"))->text(), QStringLiteral("lab.local"));
    QCOMPARE(child<QLineEdit>(&editor, QStringLiteral("portField"))->text(), QStringLiteral("2200"));
    QCOMPARE(child<QLineEdit>(&editor, QStringLiteral("nicknameField"))->text(), QStringLiteral("Lab Box"));
    // The sheet goes some time after the pick, through events. The local pointer must not be used
    // from here on.
    QTRY_VERIFY(!editor.discoverySheet()); // closed and gone
}

void TestSiteEditor::keyFileChooserFillsThePath()
{
    SiteEditorView editor(savedSite(Method::PrivateKey), false, {});
    QString offered;
    // Takes the place of the file dialog, which would block the test. It records the path it is
    // offered, so the test also sees that the chooser starts from the current key.
    editor.setKeyFileChooser([&](QWidget *, const QString &current) -> std::optional<QString> {
        offered = current;
        return QStringLiteral("/keys/id_rsa");
    });
    editor.show();
    child<QPushButton>(&editor, QStringLiteral("choosePrivateKeyButton"))->click();
    QCOMPARE(offered, QStringLiteral("~/.ssh/id_ed25519"));
    // The chosen path has to arrive in both places: the draft that is saved and the field the user
    // sees.
    QCOMPARE(editor.model()->draft().privateKeyPath, QStringLiteral("/keys/id_rsa"));
    QCOMPARE(child<QLineEdit>(&editor, QStringLiteral("privateKeyField"))->text(), QStringLiteral("/keys/id_rsa"));
}

void TestSiteEditor::secretFieldButtons_data()
{
    QTest::addColumn<SecretField::Style>("style");
    QTest::newRow("compact") << SecretField::Style::Compact;
    QTest::newRow("stacked") << SecretField::Style::Stacked;
}

void TestSiteEditor::secretFieldButtons()
{
    QFETCH(SecretField::Style, style);
    SecretField field(QStringLiteral("Password"), QStringLiteral("Password"), style);
    QStringList copied;
    // Copies go into the list instead of the system clipboard, so the test sees each copy and
    // leaves the clipboard alone.
    field.state()->setClipboard([&](const QString &text) { copied << text; });
    field.show();
    QAbstractButton *reveal = field.revealButton();
    QAbstractButton *copy = field.copyButton();
    QCOMPARE(reveal->accessibleName(), QStringLiteral("Show Password"));
    QCOMPARE(copy->accessibleName(), QStringLiteral("Copy Password"));
    QCOMPARE(field.entry()->accessibleName(), QStringLiteral("Password"));
    QCOMPARE(field.entry()->placeholderText(), QStringLiteral("Password"));

    // Empty: nothing to copy.
    QVERIFY(!copy->isEnabled());
    // Called on the state directly, since a disabled button would not pass the click on. The state
    // has to refuse an empty secret by itself.
    field.state()->copyToPasteboard();
    QVERIFY(copied.isEmpty());

    field.setText(QStringLiteral("hunter2"));
    QVERIFY(copy->isEnabled());
    reveal->click();
    QCOMPARE(field.entry()->echoMode(), QLineEdit::Normal);
    // The accessible name tells what the next press does, so it changes with the state: "Hide"
    // while the secret can be read.
    QCOMPARE(reveal->accessibleName(), QStringLiteral("Hide Password"));
    // The stacked style writes the word on the button; for the compact one the accessible name
    // above has to do.
    if (style == SecretField::Style::Stacked) {
        QCOMPARE(reveal->text(), QStringLiteral("Hide"));
    }
    reveal->click();
    QCOMPARE(field.entry()->echoMode(), QLineEdit::Password);
    QCOMPARE(reveal->accessibleName(), QStringLiteral("Show Password"));
    if (style == SecretField::Style::Stacked)
        QCOMPARE(reveal->text(), QStringLiteral("Show"));

    copy->click();
    // Copying works while the secret is masked again, and hands over the text itself rather than
    // the dots.
    QCOMPARE(copied, QStringList{QStringLiteral("hunter2")});
    QVERIFY(field.state()->didCopy());
    // The accessible name stays the same while the button shows that it has copied: a word in the
    // stacked style, a check mark in the compact one.
    QCOMPARE(copy->accessibleName(), QStringLiteral("Copy Password"));
    if (style == SecretField::Style::Stacked)
        QCOMPARE(copy->text(), QStringLiteral("Copied"));
    else
        QCOMPARE(field.state()->copySymbol(), QStringLiteral("checkmark"));
}

void TestSiteEditor::revealMasksAgainAfterTheLastReveal()
{
    SecretFieldState state(QStringLiteral("Passphrase"));
    // Shortened so that the test can wait for the masking.
    state.setRevealDuration(std::chrono::milliseconds(150));
    state.setText(QStringLiteral("x"));
    // Made after setText(), so that the count holds the reveals and maskings alone: three toggles
    // and one timer give the 4 below.
    QSignalSpy changes(&state, &SecretFieldState::presentationChanged);
    state.toggleReveal(); // revealed
    state.toggleReveal(); // hidden by hand: its timer is dropped
    state.toggleReveal(); // revealed again
    QVERIFY(state.isRevealed());
    QCOMPARE(state.revealSymbol(), QStringLiteral("eye.slash"));
    QTRY_VERIFY(!state.isRevealed());
    QCOMPARE(state.revealSymbol(), QStringLiteral("eye"));
    // One re-masking by the last reveal's timer and nothing after it.
    QCOMPARE(changes.size(), 4);
    // Reveal and masking add two signals, from 4 to 6. A timer left over from the first part could
    // add another and break the count.
    state.setRevealDuration(std::chrono::milliseconds(50));
    state.toggleReveal();
    QTRY_VERIFY(!state.isRevealed());
    QCOMPARE(changes.size(), 6);
}

void TestSiteEditor::copyPutsOnlyThePlainSecret()
{
    SecretFieldState state(QStringLiteral("Password"));
    // Short enough to see the label return from "Copied" to "Copy" at the end without a further
    // call.
    state.setCopyDuration(std::chrono::milliseconds(100));
    // Known contents beforehand, so that the check cannot pass on something the clipboard already
    // held.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    // The text looks like markup on purpose: it has to arrive character for character.
    state.setText(QStringLiteral("p@ss <b>word</b>"));
    state.copyToPasteboard();
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    QVERIFY(data);
    QCOMPARE(data->text(), QStringLiteral("p@ss <b>word</b>"));
    // No second format, such as HTML, may go along with the plain text: a program that prefers it
    // would paste something other than the secret.
    QCOMPARE(data->formats(), QStringList{QStringLiteral("text/plain")});
    QCOMPARE(state.copyText(), QStringLiteral("Copied"));
    QTRY_COMPARE(state.copyText(), QStringLiteral("Copy"));
}

void TestSiteEditor::editsReachTheCaller()
{
    SecretField field(QStringLiteral("Passphrase"), QStringLiteral("Leave blank if none"), SecretField::Style::Compact);
    field.show();
    QSignalSpy edits(&field, &SecretField::textChanged);
    // The spy is already listening, so this shows too that revealing is no edit: the count below
    // is 3, one for each key, not 4.
    field.revealButton()->click();
    QTest::keyClicks(field.entry(), QStringLiteral("abc"));
    QCOMPARE(edits.size(), 3);
    QCOMPARE(edits.last().first().toString(), QStringLiteral("abc"));
    QCOMPARE(field.text(), QStringLiteral("abc"));
}

void TestSiteEditor::warningsAndMethodCanBeRead_data()
{
    QTest::addColumn<QPalette>("palette");
    // QStyleFactory::create() gives ownership to the caller, so the style is held for as long as
    // its palette is asked for.
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QTest::newRow("light") << fusion->standardPalette();
    QTest::newRow("dark") << TestSupport::darkPalette();
}

// The editor's notes and warnings read on what they are drawn on (the sections' fill, which the
// style paints), and the chosen method stands apart.
void TestSiteEditor::warningsAndMethodCanBeRead()
{
    QFETCH(QPalette, palette);
    // Glyphs without smoothing, so that text pixels have the pen's own colour.
    const QFont appFont = QApplication::font();
    // Smoothed glyph edges mix ink and background, and the contrast would then be measured on a
    // blend. The font is set before the editors are built.
    QFont plain = appFont;
    plain.setStyleStrategy(QFont::NoAntialias);
    QApplication::setFont(plain);
    // Runs also when a check returns early, so that the other tests do not inherit the font.
    const auto restore = qScopeGuard([appFont] { QApplication::setFont(appFont); });

    // Every note at once: an FTP site whose server changed while a password is stored, and a key
    // site with its stored passphrase.
    TransferSite ftp = savedSite();
    ftp.transferProtocol = TransferProtocolKind::Ftp;
    ftp.port = 21;
    CredentialStore::setSecret(QStringLiteral("s3cret"), ftp.id, Purpose::Password);
    const TransferSite keySite = savedSite(Method::PrivateKey);
    CredentialStore::setSecret(QStringLiteral("pp"), keySite.id, Purpose::KeyPassphrase);
    SiteEditorView ftpEditor(ftp, false, {});
    SiteEditorView keyEditor(keySite, false, {});
    const QList<std::pair<SiteEditorView *, QStringList>> notes{
        {&ftpEditor, {QStringLiteral("protocolNote"), QStringLiteral("identityWarning"), QStringLiteral("remotePathNote")}},
        {&keyEditor, {QStringLiteral("privateKeyNote"), QStringLiteral("storedSecretNote")}}};
    // Both editors are on screen before the server is changed below, so the warning has to appear
    // in a form already laid out.
    for (const auto &[editor, names] : notes) {
        editor->setPalette(palette);
        editor->show();
        QVERIFY(QTest::qWaitForWindowExposed(editor));
    }
    // The stored password turns this change into an identity warning, the one note of the FTP
    // editor that is not there from the start.
    child<QLineEdit>(&ftpEditor, QStringLiteral("serverField"))->setText(QStringLiteral("other.example.org"));
    for (const auto &[editor, names] : notes) {
        // Lets the pending layout and repaint happen first; the picture and the labels' positions
        // have to match.
        QCoreApplication::processEvents();
        const QImage image = editor->grab().toImage();
        for (const QString &name : names) {
            auto *note = child<QWidget>(editor, name);
            QVERIFY2(shown(note), qPrintable(name));
            // A note can be a container with labels or a label itself. findChildren() leaves out
            // the widget it is called on, so that case is added below.
            QList<QLabel *> labels = note->findChildren<QLabel *>();
            if (auto *label = qobject_cast<QLabel *>(note))
                labels << label;
            for (QLabel *label : std::as_const(labels)) {
                // Icons and empty labels have no text whose colour could be measured.
                if (!label->pixmap().isNull() || label->text().isEmpty())
                    continue;
                // Both colours are taken from the picture, not from the palette, because the style
                // paints the fill behind the notes and it may differ from the palette's colour.
                const auto [background, ink] = TestSupport::backgroundAndInk(image, editor, label);
                const double contrast = KitPalette::contrastRatio(ink, background);
                QVERIFY2(contrast >= KitPalette::minimumContrast,
                         qPrintable(QStringLiteral("%1: %2 on %3, %4:1").arg(name, ink.name(), background.name())
                                        .arg(contrast, 0, 'f', 2)));
            }
        }
    }

    SiteEditorView editor(savedSite(), false, {});
    editor.setPalette(palette);
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    auto *password = child<QAbstractButton>(&editor, QStringLiteral("methodPassword"));
    auto *key = child<QAbstractButton>(&editor, QStringLiteral("methodPrivateKey"));
    // Exactly one is chosen, so the "chosen" and "other" colours below come from different
    // buttons.
    QVERIFY(password->isChecked() != key->isChecked());
    // The fill just inside each segment's edge.
    const auto fill = [](QAbstractButton *button) {
        // The picture is in device pixels, so the distance from the top edge grows with the scale:
        // row 3 at a ratio of 1, row 6 at 2, and never less than 2. That near the edge the pixel
        // misses the label in the middle.
        const QImage image = button->grab().toImage();
        return image.pixelColor(image.width() / 2, qMax(2, int(3 * image.devicePixelRatio())));
    };
    const QColor chosen = fill(password->isChecked() ? password : key);
    const QColor other = fill(password->isChecked() ? key : password);
    // The bound is for two fills next to each other, not for text, so it is a number of its own
    // and not the minimum used for the notes.
    QVERIFY2(KitPalette::contrastRatio(chosen, other) >= 1.5,
             qPrintable(chosen.name() + QStringLiteral(" against ") + other.name()));
}

void TestSiteEditor::notesFitWhenTheyAppear_data()
{
    // 0 means that the application's font stays as it is; other values replace its point size.
    QTest::addColumn<qreal>("points");
    QTest::newRow("default font") << qreal(0);
    QTest::newRow("12 pt") << qreal(12);
    QTest::newRow("14 pt") << qreal(14);
}

// At the user's font, a note that appears while the editor shows gets all its lines: the FTP
// note after a change of protocol, the identity warning after a change of server.
void TestSiteEditor::notesFitWhenTheyAppear()
{
    QFETCH(qreal, points);
    const QFont appFont = QApplication::font();
    if (points > 0) {
        QFont larger = appFont;
        larger.setPointSizeF(points);
        QApplication::setFont(larger);
    }
    // Takes back the larger font however the test ends. The editor is built after the change, so
    // its first layout already uses the new size.
    const auto restore = qScopeGuard([appFont] { QApplication::setFont(appFont); });
    const TransferSite site = savedSite();
    CredentialStore::setSecret(QStringLiteral("s3cret"), site.id, Purpose::Password);
    SiteEditorView editor(site, false, {});
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    // The form has to fit before the notes come, or a cut text found later could not be put down
    // to them.
    QTRY_VERIFY2(TestSupport::cutTexts(&editor).isEmpty(), qPrintable(TestSupport::cutTexts(&editor).join(u'\n')));

    auto *protocol = child<QComboBox>(&editor, QStringLiteral("protocolPicker"));
    // Index 1 is FTP. As in formFollowsProtocolAndMethod(), activated() is sent by hand because
    // setting the index does not emit it.
    protocol->setCurrentIndex(1);
    emit protocol->activated(1);
    // The new host differs from the one the stored password belongs to, which brings up the
    // identity warning. FTP and the warning now need their room at the same time.
    child<QLineEdit>(&editor, QStringLiteral("serverField"))->setText(QStringLiteral("a-much-longer-server-name.example.org"));
    QVERIFY(shown(child<QWidget>(&editor, QStringLiteral("protocolNote"))));
    QVERIFY(shown(child<QWidget>(&editor, QStringLiteral("identityWarning"))));
    // The window may need several turns of the event loop to grow, so the check repeats; a failure
    // names the texts still cut.
    QTRY_VERIFY2(TestSupport::cutTexts(&editor).isEmpty(), qPrintable(TestSupport::cutTexts(&editor).join(u'\n')));
}

// Makes the QApplication that widgets need and runs the slots above. The moc file is included
// after it because the class with Q_OBJECT is declared in a source file, not a header.
QTEST_MAIN(TestSiteEditor)
#include "tst_siteeditor.moc"

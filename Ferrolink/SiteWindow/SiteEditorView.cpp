/*
 * Builds the site editor dialog and keeps it in step with a SiteEditorModel, which holds the data
 * and the rules. Text entered in a field reaches a model setter through the field's change signal;
 * the model answers with changed, and refresh rereads the title, notes, visible rows and Save
 * button from it. Texts the model rewrites by itself come back through its replaced signals.
 * Saving goes through save, which may first ask for confirmation, and saveNow, which calls the
 * callback and closes the dialog. Restyling and growing are gathered into one deferred pass by
 * scheduleFit.
 */
#include "Ferrolink/SiteWindow/SiteEditorView.h"

#include "Ferrolink/SiteWindow/SiteDialogs.h"

#include "Ferrolink/SiteWindow/SecretField.h"
#include "Ferrolink/SiteWindow/ServerDiscoverySheet.h"
#include "Ferrolink/SiteWindow/SheetNote.h"
#include "OrvoUIKit/SymbolIcon.h"
#include "Ferrolink/SiteWindow/SiteEditorModel.h"
#include "OrvoUIKit/KitLayout.h"
#include "OrvoUIKit/KitPalette.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QToolButton>

namespace {

// The accessible name is set by hand because a form label names only the widget placed in its row.
// The server and key fields sit inside a container with a button, so the label would not reach
// them.
QLineEdit *textField(QWidget *parent, const QString &objectName, const QString &title, const QString &prompt = {})
{
    auto *field = new QLineEdit(parent);
    field->setObjectName(objectName);
    field->setAccessibleName(title);
    field->setPlaceholderText(prompt);
    // Leading, as in Linux forms: a long host or path shows its beginning.
    field->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return field;
}

// The footnotes are quieter than the fields, in the caption font: the sheet's text colour at
// reduced strength over what they are drawn on (a section's fill, which the style paints), in an
// opaque colour that keeps at least the minimum contrast there.
void styleFootnote(QLabel *label, const QWidget *sheet)
{
    label->setFont(KitPalette::caption(sheet));
    // A label that is not shown yet takes the window colour as its background. That is the case
    // while the form is built; scheduleFit runs this again after the dialog has appeared.
    const QColor background = label->isVisible() ? KitPalette::backgroundBehind(label)
                                                 : sheet->palette().color(QPalette::Window);
    const QColor quiet = KitPalette::over(KitPalette::secondary(sheet), background);
    KitPalette::setTextColor(label, KitPalette::readableOn(quiet, background));
}

QLabel *footnote(const QString &text, QWidget *parent, const QString &objectName)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(objectName);
    label->setWordWrap(true);
    // The mark by which scheduleFit finds these labels again when the font or palette has changed.
    label->setProperty("footnote", true);
    // The parent must already be inside the dialog, because window() is taken as the sheet that
    // supplies font and palette.
    styleFootnote(label, parent->window());
    return label;
}

QFormLayout *formIn(QGroupBox *box)
{
    auto *form = new QFormLayout(box);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    return form;
}

// One segment of the method picker: a radio button drawn as a segment with its title centred,
// the whole segment a target. The chosen one in the selection colours: the style's own checked
// shade hardly differs from the unchecked one in a dark palette.
class MethodSegment : public QRadioButton {
public:
    MethodSegment(const QString &title, QWidget *parent) : QRadioButton(title, parent) {}

    QSize sizeHint() const override
    {
        const QFontMetrics metrics = fontMetrics();
        // Ten pixels of padding left and right, three above and below, and one for the frame on
        // each side: a title 60 wide and 16 high asks for 82 by 24.
        return QSize(metrics.horizontalAdvance(text()) + 2 * 10 + 2, metrics.height() + 2 * 3 + 2);
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // The base class takes clicks only in the area the style gives to indicator and label, which
    // would leave dead space in a stretched segment.
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const QPalette &colours = palette();
        const bool chosen = isChecked();
        // A one-pixel outline extends one pixel beyond the rectangle's width and height, so 82 by
        // 24 has to be drawn as 81 by 23 or its right and bottom edges are cut off.
        const QRect frame = rect().adjusted(0, 0, -1, -1);
        painter.fillRect(rect(), colours.color(chosen ? QPalette::Highlight : QPalette::Button));
        painter.setPen(colours.color(chosen ? QPalette::Highlight : QPalette::Mid));
        painter.drawRect(frame);
        // This painting replaces the style's, so the focus mark has to be drawn here too. It takes
        // the colour opposite to the fill, or it would vanish on a chosen segment.
        if (hasFocus()) {
            painter.setPen(QPen(colours.color(chosen ? QPalette::HighlightedText : QPalette::Highlight), 2));
            painter.drawRect(rect().adjusted(2, 2, -2, -2));
        }
        painter.setPen(colours.color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                     chosen ? QPalette::HighlightedText : QPalette::ButtonText));
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextShowMnemonic, text());
    }
};

std::optional<QString> chooseWithDialog(QWidget *parent, const QString &current)
{
    QString start = QDir::homePath() + QStringLiteral("/.ssh");
    if (!current.trimmed().isEmpty()) {
        // QFileInfo does not expand a tilde. With a home of /home/me, "~/.ssh/id_ed25519" becomes
        // "/home/me/.ssh/id_ed25519", and the dialog opens in /home/me/.ssh; with a blank field it
        // opens there as well.
        const QString expanded = current.startsWith(u'~') ? QDir::homePath() + current.mid(1) : current;
        start = QFileInfo(expanded).absolutePath();
    }
    QFileDialog dialog(parent, QStringLiteral("Choose Private Key"), start);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Without Hidden, folders and files whose names start with a dot, .ssh among them, would not
    // be listed.
    dialog.setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace

SiteEditorView::SiteEditorView(const TransferSite &site, bool isNew, SaveCallback onSave, QWidget *parent)
    : QDialog(parent)
    , m_model(new SiteEditorModel(site, isNew, this))
    , m_onSave(std::move(onSave))
    , m_chooseKeyFile(&chooseWithDialog)
{
    setObjectName(QStringLiteral("siteEditor"));
    setWindowModality(Qt::WindowModal);
    setMinimumSize(460, 480);
    // Creates the widgets, so it has to come before the connections below, which use their
    // pointers.
    build();
    connect(m_model, &SiteEditorModel::changed, this, &SiteEditorView::refresh);
    connect(m_model, &SiteEditorModel::portTextReplaced, m_port, &QLineEdit::setText);
    connect(m_model, &SiteEditorModel::hostReplaced, m_host, &QLineEdit::setText);
    connect(m_model, &SiteEditorModel::nameReplaced, m_name, &QLineEdit::setText);
    // Both secret fields follow the model, the hidden one included, so a change of method shows
    // the right text at once. Their echo into setSecret finds the value already set and stops.
    connect(m_model, &SiteEditorModel::secretReplaced, this, [this](const QString &secret) {
        m_password->setText(secret);
        m_passphrase->setText(secret);
    });
    // The notes are created empty and no segment is chosen yet; this first pass fills in the state
    // without waiting for a change.
    refresh();
}

SiteEditorView::~SiteEditorView() = default;

void SiteEditorView::build()
{
    const TransferSite &draft = m_model->draft();
    auto *column = new QVBoxLayout(this);

    // Connection.
    auto *connection = new QGroupBox(QStringLiteral("Connection"), this);
    connection->setObjectName(QStringLiteral("connectionSection"));
    auto *connectionForm = formIn(connection);
    m_name = textField(connection, QStringLiteral("nicknameField"), QStringLiteral("Nickname"),
                       QStringLiteral("Halvane SFTP"));
    // This and the other fields are filled before their signals are connected at the end of build,
    // so the initial texts do not reach the model as edits.
    m_name->setText(draft.name);
    connectionForm->addRow(QStringLiteral("Nickname"), m_name);

    m_protocol = new QComboBox(connection);
    m_protocol->setObjectName(QStringLiteral("protocolPicker"));
    m_protocol->setAccessibleName(QStringLiteral("Protocol"));
    // Items are added in the order of allCases, and both refresh and the activated handler use the
    // position in that list as the item index. Sorting or filtering the items would break both.
    for (const TransferProtocolKind kind : TransferProtocolKinds::allCases())
        m_protocol->addItem(TransferProtocolKinds::displayName(kind), QVariant::fromValue(int(kind)));
    m_protocol->setCurrentIndex(int(TransferProtocolKinds::allCases().indexOf(draft.transferProtocol)));
    connectionForm->addRow(QStringLiteral("Protocol"), m_protocol);

    m_protocolNote = new SheetNote(QStringLiteral("exclamationmark.triangle.fill"), KitPalette::orange(), connection);
    m_protocolNote->setObjectName(QStringLiteral("protocolNote"));
    connectionForm->addRow(m_protocolNote);

    auto *serverRow = new QWidget(connection);
    auto *serverLayout = new QHBoxLayout(serverRow);
    serverLayout->setContentsMargins(0, 0, 0, 0);
    serverLayout->setSpacing(6);
    m_host = textField(serverRow, QStringLiteral("serverField"), QStringLiteral("Server"),
                       QStringLiteral("sftp.example.com"));
    m_host->setText(draft.host);
    m_host->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
    serverLayout->addWidget(m_host, 1);
    m_discover = new QToolButton(serverRow);
    m_discover->setObjectName(QStringLiteral("findServersButton"));
    m_discover->setAutoRaise(true);
    m_discover->setIcon(SymbolIcon::icon(QStringLiteral("antenna.radiowaves.left.and.right"),
                                           palette().color(QPalette::ButtonText)));
    m_discover->setToolTip(QStringLiteral("Find servers on the local network"));
    m_discover->setAccessibleName(QStringLiteral("Find servers on the local network"));
    serverLayout->addWidget(m_discover);
    connectionForm->addRow(QStringLiteral("Server"), serverRow);

    m_port = textField(connection, QStringLiteral("portField"), QStringLiteral("Port"));
    m_port->setText(m_model->portText());
    m_port->setInputMethodHints(Qt::ImhDigitsOnly);
    connectionForm->addRow(QStringLiteral("Port"), m_port);
    m_portNote = new SheetNote(QStringLiteral("exclamationmark.triangle.fill"), KitPalette::orange(), connection);
    m_portNote->setObjectName(QStringLiteral("portNote"));
    connectionForm->addRow(m_portNote);
    column->addWidget(connection);

    // Authentication.
    m_auth = new QGroupBox(QStringLiteral("Authentication"), this);
    m_auth->setObjectName(QStringLiteral("authenticationSection"));
    auto *authForm = formIn(m_auth);
    m_username = textField(m_auth, QStringLiteral("userNameField"), QStringLiteral("User Name"));
    m_username->setText(draft.username);
    authForm->addRow(QStringLiteral("User Name"), m_username);

    m_methodRow = new QWidget(m_auth);
    m_methodRow->setObjectName(QStringLiteral("methodPicker"));
    m_methodRow->setAccessibleName(QStringLiteral("Method"));
    auto *methodLayout = new QHBoxLayout(m_methodRow);
    methodLayout->setContentsMargins(0, 0, 0, 0);
    methodLayout->setSpacing(0);
    // Radio buttons, so that assistive technology and the arrow keys know them as one choice,
    // drawn as segments.
    auto *methods = new QButtonGroup(m_methodRow);
    methods->setExclusive(true);
    const auto segment = [&](TransferSite::AuthMethod method, const QString &objectName) {
        auto *button = new MethodSegment(TransferSite::displayName(method), m_methodRow);
        button->setObjectName(objectName);
        button->setAccessibleName(TransferSite::displayName(method));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        methods->addButton(button);
        methodLayout->addWidget(button);
        // Toggled, not clicked: an accessibility action ticks the segment without a click.
        connect(button, &QRadioButton::toggled, this, [this, method](bool on) {
            // A switch toggles two segments, one off and one on; only the one turned on names the
            // new method. When refresh ticks a segment, setAuthMethod finds the method already in
            // the draft and returns.
            if (on)
                m_model->setAuthMethod(method);
        });
        return button;
    };
    m_methodPassword = segment(TransferSite::AuthMethod::Password, QStringLiteral("methodPassword"));
    m_methodKey = segment(TransferSite::AuthMethod::PrivateKey, QStringLiteral("methodPrivateKey"));
    m_methodLabel = new QLabel(QStringLiteral("Method"), m_auth);
    authForm->addRow(m_methodLabel, m_methodRow);

    m_identityWarning = new SheetNote(QStringLiteral("key.slash"), KitPalette::orange(), m_auth);
    m_identityWarning->setObjectName(QStringLiteral("identityWarning"));
    authForm->addRow(m_identityWarning);

    m_keyRow = new QWidget(m_auth);
    auto *keyLayout = new QHBoxLayout(m_keyRow);
    keyLayout->setContentsMargins(0, 0, 0, 0);
    keyLayout->setSpacing(6);
    // No example path in the field: greyed, it passed for a chosen file.
    m_keyPath = textField(m_keyRow, QStringLiteral("privateKeyField"), QStringLiteral("Private Key"));
    m_keyPath->setText(draft.privateKeyPath);
    keyLayout->addWidget(m_keyPath, 1);
    auto *chooseKey = new QPushButton(QStringLiteral("Choose…"), m_keyRow);
    chooseKey->setObjectName(QStringLiteral("choosePrivateKeyButton"));
    chooseKey->setAccessibleName(QStringLiteral("Choose Private Key…"));
    // Push buttons in a QDialog are auto-default, so with focus this one would take the Return key
    // over from Save.
    chooseKey->setAutoDefault(false);
    keyLayout->addWidget(chooseKey);
    m_keyLabel = new QLabel(QStringLiteral("Private Key"), m_auth);
    authForm->addRow(m_keyLabel, m_keyRow);
    m_keyFileNote = new SheetNote(QStringLiteral("key.slash"), KitPalette::orange(), m_auth);
    m_keyFileNote->setObjectName(QStringLiteral("keyFileNote"));
    authForm->addRow(m_keyFileNote);

    // Passphrase and password have a field each but share the model's one secret. Both start with
    // it, and refresh shows the one that fits the method.
    m_passphrase = new SecretField(QStringLiteral("Passphrase"), QStringLiteral("Leave blank if none"),
                                   SecretField::Style::Compact, m_auth);
    m_passphrase->setText(m_model->secret());
    authForm->addRow(QStringLiteral("Passphrase"), m_passphrase);
    m_keyNote = footnote(QStringLiteral("ed25519 and RSA keys in OpenSSH format. ECDSA keys can't be read yet."), m_auth,
                         QStringLiteral("privateKeyNote"));
    authForm->addRow(m_keyNote);

    m_password = new SecretField(QStringLiteral("Password"), QStringLiteral("Password"), SecretField::Style::Compact,
                                 m_auth);
    m_password->setText(m_model->secret());
    authForm->addRow(QStringLiteral("Password"), m_password);

    m_storedNote = footnote(QString(), m_auth, QStringLiteral("storedSecretNote"));
    authForm->addRow(m_storedNote);
    column->addWidget(m_auth);

    // Options.
    auto *options = new QGroupBox(QStringLiteral("Options"), this);
    options->setObjectName(QStringLiteral("optionsSection"));
    auto *optionsForm = formIn(options);
    m_remotePath = textField(options, QStringLiteral("remotePathField"), QStringLiteral("Remote Path"),
                             QStringLiteral("Server default"));
    m_remotePath->setText(draft.remotePath);
    optionsForm->addRow(QStringLiteral("Remote Path"), m_remotePath);
    optionsForm->addRow(footnote(QStringLiteral("Leave blank to start where the server puts you. A path without a "
                                                "leading “/” is relative to your login directory; one with a leading "
                                                "“/” is from the filesystem root."),
                                 options, QStringLiteral("remotePathNote")));
    column->addWidget(options);
    column->addStretch(1);

    // One label column for the three sections, as in a single form.
    QList<QWidget *> labels;
    int labelWidth = 0;
    for (QGroupBox *box : {connection, m_auth, options}) {
        auto *form = static_cast<QFormLayout *>(box->layout());
        for (int row = 0; row < form->rowCount(); ++row) {
            // Rows that hold only a note span both columns and have no label item, so they are
            // passed over. Labels 50, 90 and 70 wide all get a minimum of 90, which lines up the
            // fields across the three group boxes.
            if (QLayoutItem *item = form->itemAt(row, QFormLayout::LabelRole); item && item->widget()) {
                labels << item->widget();
                labelWidth = qMax(labelWidth, item->widget()->sizeHint().width());
            }
        }
    }
    for (QWidget *label : labels)
        label->setMinimumWidth(labelWidth);

    auto *buttons = new QDialogButtonBox(this);
    auto *cancel = buttons->addButton(QDialogButtonBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // The accept role only places the button; the box's accepted signal is not connected. The
    // click goes to save, so the dialog stays open until saveNow accepts it.
    m_saveButton = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    m_saveButton->setDefault(true);
    column->addWidget(buttons);

    // The fields' text however it was set: typed, pasted, or by assistive technology.
    connect(m_name, &QLineEdit::textChanged, m_model, &SiteEditorModel::setName);
    // activated fires only on a choice by the user, so when refresh sets the index nothing is sent
    // back to the model.
    connect(m_protocol, &QComboBox::activated, this, [this](int index) {
        m_model->setTransferProtocol(TransferProtocolKinds::allCases().value(index));
    });
    connect(m_host, &QLineEdit::textChanged, m_model, &SiteEditorModel::setHost);
    connect(m_port, &QLineEdit::textChanged, m_model, &SiteEditorModel::setPortText);
    connect(m_username, &QLineEdit::textChanged, m_model, &SiteEditorModel::setUsername);
    connect(m_keyPath, &QLineEdit::textChanged, m_model, &SiteEditorModel::setPrivateKeyPath);
    connect(m_remotePath, &QLineEdit::textChanged, m_model, &SiteEditorModel::setRemotePath);
    connect(m_password, &SecretField::textChanged, m_model, &SiteEditorModel::setSecret);
    connect(m_passphrase, &SecretField::textChanged, m_model, &SiteEditorModel::setSecret);
    connect(m_discover, &QToolButton::clicked, this, &SiteEditorView::showDiscovery);
    connect(chooseKey, &QPushButton::clicked, this, &SiteEditorView::chooseKeyFile);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_saveButton, &QPushButton::clicked, this, &SiteEditorView::save);
}

void SiteEditorView::refresh()
{
    const TransferSite &draft = m_model->draft();
    setWindowTitle(m_model->title());
    setAccessibleName(m_model->title());
    m_saveButton->setEnabled(m_model->canSave());

    const int protocolIndex = int(TransferProtocolKinds::allCases().indexOf(draft.transferProtocol));
    if (m_protocol->currentIndex() != protocolIndex)
        m_protocol->setCurrentIndex(protocolIndex);
    const std::optional<QString> note = m_model->protocolNote();
    m_protocolNote->setText(note.value_or(QString()));
    // The whole form row is hidden rather than just the note, so that an absent note takes no
    // space. The cast holds because the note's parent is a group box given its layout by formIn.
    static_cast<QFormLayout *>(m_protocolNote->parentWidget()->layout())->setRowVisible(m_protocolNote, note.has_value());
    m_discover->setVisible(m_model->showsDiscoveryButton());
    const std::optional<QString> portNote = m_model->portNote();
    m_portNote->setText(portNote.value_or(QString()));
    static_cast<QFormLayout *>(m_portNote->parentWidget()->layout())->setRowVisible(m_portNote, portNote.has_value());
    // Repeats the note on the field itself, so that a screen reader gives the reason where the
    // port is entered.
    m_port->setAccessibleDescription(portNote.value_or(QString()));

    // In an exclusive group the checked button cannot be unchecked directly. Going from password
    // to key, the first call has no effect and the second ticks the key segment, which makes the
    // group release the other.
    m_methodPassword->setChecked(draft.authMethod == TransferSite::AuthMethod::Password);
    m_methodKey->setChecked(draft.authMethod == TransferSite::AuthMethod::PrivateKey);

    const std::optional<QString> warning = m_model->identityWarning();
    m_identityWarning->setText(warning.value_or(QString()));
    auto *form = static_cast<QFormLayout *>(m_auth->layout());
    form->setRowVisible(m_identityWarning, warning.has_value());
    // Follows the method alone. A draft with a key method and a protocol other than SFTP still
    // shows the key path and passphrase, while the method picker and the missing-key note are
    // hidden.
    const bool key = m_model->showsKeyViews();
    form->setRowVisible(m_keyRow, key);
    const std::optional<QString> keyFileNote = m_model->keyFileNote();
    m_keyFileNote->setText(keyFileNote.value_or(QString()));
    form->setRowVisible(m_keyFileNote, keyFileNote.has_value());
    m_keyPath->setAccessibleDescription(keyFileNote.value_or(QString()));
    form->setRowVisible(m_passphrase, key);
    form->setRowVisible(m_keyNote, key);
    form->setRowVisible(m_password, !key);
    form->setRowVisible(m_methodRow, m_model->showsMethodPicker());

    // Written only on a difference, so that the field being typed in is not reset at each
    // keystroke. Typing in one field thereby copies its text to the other.
    if (m_password->text() != m_model->secret())
        m_password->setText(m_model->secret());
    if (m_passphrase->text() != m_model->secret())
        m_passphrase->setText(m_model->secret());

    const std::optional<QString> stored = m_model->storedSecretNote();
    m_storedNote->setText(stored.value_or(QString()));
    m_storedNote->setAccessibleName(stored.value_or(QString()));
    form->setRowVisible(m_storedNote, stored.has_value());

    // A note that appeared needs its lines: the sheet grows, once the form has laid it out.
    if (isVisible())
        scheduleFit();
}

void SiteEditorView::scheduleFit()
{
    // One edit can emit changed several times, as when a new protocol also moves the port; the
    // flag folds these requests into a single pass.
    if (m_fitPending)
        return;
    m_fitPending = true;
    // A zero timer fires once control is back in the event loop. With this as its context, it is
    // dropped if the dialog is destroyed first.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the work, so that a request made during it gets a pass of its own.
        m_fitPending = false;
        // Footnotes come before the growing, because their font decides how many lines they need.
        for (QLabel *label : findChildren<QLabel *>()) {
            if (label->property("footnote").toBool())
                styleFootnote(label, this);
        }
        KitLayout::growToFit(this);
    });
}

void SiteEditorView::applyDiscoveredServer(const DiscoveredServer &server)
{
    m_model->applyDiscoveredServer(server);
}

ServerDiscoverySheet *SiteEditorView::discoverySheet() const
{
    return m_discoverySheet;
}

void SiteEditorView::showDiscovery()
{
    // One sheet at a time. Nothing in these methods resets m_discoverySheet, and the sheet is
    // deleted when it closes, so the member has to turn null by itself then, as a QPointer does.
    if (m_discoverySheet)
        return;
    auto *sheet = new ServerDiscoverySheet([this](const DiscoveredServer &server) { applyDiscoveredServer(server); },
                                           m_discoveryBackend, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_discoverySheet = sheet;
    // Returns at once; the chosen server arrives later through the callback given above.
    sheet->open();
}

void SiteEditorView::chooseKeyFile()
{
    // The chooser is a replaceable function, set to the file dialog by the constructor; with none
    // set the button does nothing.
    if (!m_chooseKeyFile)
        return;
    if (const std::optional<QString> path = m_chooseKeyFile(this, m_keyPath->text())) {
        m_keyPath->setText(*path);
        m_model->setPrivateKeyPath(*path);
    }
}

void SiteEditorView::save()
{
    // While a confirmation is pending, a second press must not open another one.
    if (!m_model->canSave() || m_saveConfirmation)
        return;
    // Having no check installed and a check that returns nothing mean the same: save without
    // asking.
    const std::optional<SiteDetailController::Confirmation> confirmation =
        m_saveCheck ? m_saveCheck(m_model->draft()) : std::nullopt;
    if (!confirmation) {
        saveNow();
        return;
    }
    m_saveConfirmation = SiteDialogs::confirmation(*confirmation, QStringLiteral("retargetConfirmation"), this);
    QMessageBox *box = m_saveConfirmation;
    connect(box, &QMessageBox::finished, this, [this, box] {
        // Only the destructive button goes on to save. Any other way of closing the box leaves the
        // editor open with its draft as it was.
        if (box->buttonRole(box->clickedButton()) == QMessageBox::DestructiveRole)
            saveNow();
    });
    // Does not block, so save returns here and the answer comes through finished.
    box->open();
}

void SiteEditorView::saveNow()
{
    // Tested again because the confirmation path gets here later, from the event loop.
    if (!m_model->canSave())
        return;
    // For a cleared field this call already deletes the stored secrets, so it belongs here, after
    // the confirmation, and runs before the callback. An empty newSecret tells the callback that
    // there is no secret to store, not that the field was blank.
    const SiteEditorModel::SaveRequest request = m_model->save();
    if (m_onSave)
        m_onSave(request.site, request.newSecret);
    accept();
}

void SiteEditorView::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    const auto type = event->type();
    // Later: the sections take the new palette and font after the sheet has been told.
    if (type == QEvent::FontChange || type == QEvent::StyleChange || type == QEvent::PaletteChange)
        scheduleFit();
}

void SiteEditorView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Typing starts in the first field, over its text as a dialog's first field does.
    m_name->selectAll();
    // A tab reason would make the line edit select its text by itself; this reason does not, hence
    // the explicit selectAll before it.
    m_name->setFocus(Qt::OtherFocusReason);
    // Qt sizes a new window before its wrapped texts know their final width.
    scheduleFit();
}

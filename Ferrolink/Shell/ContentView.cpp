/*
 * Builds the main window's content and carries requests between its widgets and SiteHub. The
 * sidebar, the application's notifications and received files call into the hub; the hub's change
 * signals come back here, and each slot reads the hub's present state to open, replace or close a
 * pane, panel, sheet or dialog. An answer is checked against the id of the record it was asked
 * for, so a late one cannot settle a newer request. The five kinds of alert share a single place
 * on screen and take turns.
 */
#include "Ferrolink/Shell/ContentView.h"

#include "Ferrolink/Shell/AppNotifications.h"
#include "Ferrolink/Shell/BuildBanner.h"
#include "Ferrolink/Shell/ContentUnavailableView.h"
#include "Ferrolink/Shell/FilePicker.h"
#include "Ferrolink/Shell/NearcastService.h"
#include "Ferrolink/Shell/PeerSendSheet.h"
#include "OrvoUIKit/SymbolIcon.h"
#include "Ferrolink/Shell/SiteHub.h"
#include "Ferrolink/Shell/SitesSidebar.h"
#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "Ferrolink/SiteWindow/SiteDetailView.h"
#include "Ferrolink/SiteWindow/ServerDiscoverySheet.h"
#include "Ferrolink/SiteWindow/SiteEditorView.h"
#include "FerrolinkKit/SiteStore.h"
#include "OrvoUIKit/KitPalette.h"
#include "OrvoUIKit/KitText.h"

#include <QEvent>
#include <QFrame>
#include <QHash>
#include <QLabel>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// The object name follows from the choice and not from the label, so it stays the same when the
// wording changes. No resolution means the cancel button.
QString buttonName(const std::optional<SiteStore::ConflictResolution> &resolution)
{
    if (!resolution)
        return QStringLiteral("cancelImportButton");
    switch (*resolution) {
    case SiteStore::ConflictResolution::Replace:
        return QStringLiteral("replaceExistingButton");
    case SiteStore::ConflictResolution::Duplicate:
        return QStringLiteral("addAsCopyButton");
    case SiteStore::ConflictResolution::Skip:
        return QStringLiteral("addNewOnlyButton");
    }
    return {};
}

// A window-modal box with the title as its bold first line and one of our symbols, drawn sharp
// at any scale, in place of the style's bitmap icons.
QMessageBox *makeBox(QWidget *parent, const QString &objectName, const QString &symbol, const QColor &tint,
                     const QString &title, const QString &message)
{
    // The box deletes itself once closed, so its users open it and do not delete it.
    auto *box = new QMessageBox(parent);
    box->setObjectName(objectName);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // The side is in logical pixels: at a device pixel ratio of 2 the pixmap is asked for with 80
    // by 80 device pixels and still takes up 40 by 40.
    const int side = 40;
    QPixmap pixmap = SymbolIcon::icon(symbol, tint).pixmap(QSize(side, side), parent->devicePixelRatioF());
    box->setIconPixmap(pixmap);
    box->setWindowTitle(KitText::windowTitle(title));
    box->setAccessibleName(title);
    // The texts are set before the label is looked up. The lookup goes by a name internal to
    // QMessageBox; where no label has it, the title just stays in the normal weight.
    KitText::setMessageTexts(box, title, message);
    // The title reads as the headline, the message under it in the body font.
    if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
    }
    // Left to itself the box wraps a short message into a narrow column and cuts its title.
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout()))
        grid->addItem(new QSpacerItem(box->fontMetrics().averageCharWidth() * 52, 0, QSizePolicy::Minimum,
                                      QSizePolicy::Expanding),
                      grid->rowCount(), 0, 1, grid->columnCount());
    // The box is not shown yet: callers add their buttons and handlers first and then open it.
    return box;
}

// The box owns the button. It is returned so that the caller can make it the default or escape
// button, or recognise it when it is clicked.
QPushButton *addButton(QMessageBox *box, const QString &title, QMessageBox::ButtonRole role, const QString &objectName)
{
    QPushButton *button = box->addButton(title, role);
    button->setObjectName(objectName);
    button->setAccessibleName(title);
    return button;
}

} // namespace

// The store, the sessions and the service are held by reference and must outlive this view. All
// widgets exist before the first connection is made, because the slots use them without checking.
ContentView::ContentView(SiteStore &store, SessionRegistry &sessions, NearcastService &nearcast,
                         AppNotifications &notifications, QWidget *parent)
    : QWidget(parent)
    , m_store(store)
    , m_sessions(sessions)
    , m_nearcast(nearcast)
    , m_hub(std::make_unique<SiteHub>(store, sessions))
    , m_picker(std::make_shared<DialogFilePicker>())
{
    setObjectName(QStringLiteral("contentView"));
    setAccessibleName(QStringLiteral("Ferrolink"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setObjectName(QStringLiteral("mainSplitter"));
    // Neither column can be dragged down to nothing, so the sidebar cannot get lost.
    m_splitter->setChildrenCollapsible(false);
    m_sidebar = new SitesSidebar(store, m_splitter);
    m_detailStack = new QStackedWidget(m_splitter);
    m_detailStack->setObjectName(QStringLiteral("detailColumn"));
    m_detailStack->setAccessibleName(QStringLiteral("Site"));
    m_placeholder = new ContentUnavailableView(QStringLiteral("Select a Site"), QStringLiteral("sidebar.left"),
                                               QStringLiteral("Choose a site from the sidebar, or add a new one."),
                                               m_detailStack);
    m_placeholder->setObjectName(QStringLiteral("selectSiteView"));
    m_detailStack->addWidget(m_placeholder);
    m_splitter->addWidget(m_sidebar);
    m_splitter->addWidget(m_detailStack);
    // Width gained by the window goes to the detail column while the sidebar keeps its own. The
    // sizes set the first division, 260 to 740.
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setSizes({260, 740});
    // The stretch of 1 gives the splitter all spare height; the divider and the footer keep
    // theirs.
    layout->addWidget(m_splitter, 1);

    m_divider = new QFrame(this);
    m_divider->setObjectName(QStringLiteral("footerDivider"));
    m_divider->setFrameShape(QFrame::HLine);
    m_divider->setFrameShadow(QFrame::Plain);
    layout->addWidget(m_divider);

    const QString banner = buildBanner();
    m_footer = new QLabel(banner, this);
    m_footer->setObjectName(QStringLiteral("buildBanner"));
    m_footer->setAccessibleName(QStringLiteral("Build"));
    m_footer->setAccessibleDescription(banner);
    m_footer->setToolTip(banner);
    m_footer->setAlignment(Qt::AlignCenter);
    // The banner can be selected, with mouse or keyboard, to be copied.
    m_footer->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_footer->setContentsMargins(10, 4, 10, 4);
    layout->addWidget(m_footer);
    // Styles the footer and the divider, so it has to come after both are made.
    applyStyle();

    // The sidebar asks, the hub decides.
    SiteHub *hub = m_hub.get();
    connect(m_sidebar, &SitesSidebar::addSiteRequested, hub, &SiteHub::beginNewSite);
    connect(m_sidebar, &SitesSidebar::selectionChanged, hub, &SiteHub::setSelectedSiteID);
    connect(m_sidebar, &SitesSidebar::deleteRowsRequested, hub, &SiteHub::requestDeleteAt);
    // These actions concern the whole list, which is read from the store when the action is
    // chosen. Actions that belong to a single row fall to the default and do nothing here.
    connect(m_sidebar, &SitesSidebar::settingsAction, this, [this](SiteMenus::Action action) {
        switch (action) {
        case SiteMenus::Action::ExportAllSites:
            m_hub->exportSites(m_store.sites());
            break;
        case SiteMenus::Action::NearcastAllSites:
            m_hub->sendSitesToPeer(m_store.sites());
            break;
        case SiteMenus::Action::ImportSites:
            m_hub->beginImport();
            break;
        default:
            break;
        }
    });
    connect(m_sidebar, &SitesSidebar::rowAction, this, [this](SiteMenus::Action action, const TransferSite &row) {
        // The row's record as the store has it now.
        const TransferSite site = m_store.site(row.id).value_or(row);
        // If the store no longer has this id, site is the row as the sidebar passed it.
        switch (action) {
        case SiteMenus::Action::Edit:
            m_hub->editSite(site);
            break;
        case SiteMenus::Action::Duplicate:
            m_hub->duplicateSite(site);
            break;
        case SiteMenus::Action::ExportSite:
            m_hub->exportSites({site});
            break;
        case SiteMenus::Action::ShareSite:
            m_hub->sendSitesToPeer({site});
            break;
        case SiteMenus::Action::Delete:
            m_hub->requestDelete({site});
            break;
        default:
            break;
        }
    });

    // The selection can also change without the sidebar, for example when the tray menu opens a
    // site, so the list is told as well as the pane.
    connect(hub, &SiteHub::selectedSiteIDChanged, this, [this] {
        m_sidebar->setSelectedSiteID(m_hub->selectedSiteID());
        updateDetail();
    });
    // A change in the store can alter or remove the selected site without a change of selection.
    connect(&store, &SiteStore::sitesChanged, this, &ContentView::updateDetail);
    // The window's title names the site whose pane is shown.
    connect(m_detailStack, &QStackedWidget::currentChanged, this, &ContentView::updateTitle);
    // Each of these slots also runs when its record is cleared, so each begins by asking whether
    // there is anything to show.
    connect(hub, &SiteHub::editingSiteChanged, this, &ContentView::showEditor);
    connect(hub, &SiteHub::pendingExportChanged, this, &ContentView::showExportPanel);
    connect(hub, &SiteHub::importingChanged, this, &ContentView::showImportPanel);
    connect(hub, &SiteHub::pendingImportChanged, this, &ContentView::showConflictDialog);
    connect(hub, &SiteHub::pendingDeleteChanged, this, &ContentView::showDeleteDialog);
    connect(hub, &SiteHub::pendingPeerSendChanged, this, &ContentView::showSendSheet);
    // Five signals lead to one slot, which decides afresh what may be on screen.
    connect(hub, &SiteHub::importSummaryChanged, this, &ContentView::showNextAlert);
    connect(hub, &SiteHub::sharingErrorChanged, this, &ContentView::showNextAlert);
    connect(hub, &SiteHub::storeAlertChanged, this, &ContentView::showNextAlert);
    connect(hub, &SiteHub::secretAlertChanged, this, &ContentView::showNextAlert);
    connect(hub, &SiteHub::noticeChanged, this, &ContentView::showNextAlert);

    // The application's requests and the documents it is given.
    connect(&notifications, &AppNotifications::newSiteRequested, hub, &SiteHub::beginNewSite);
    connect(&notifications, &AppNotifications::importSitesRequested, hub, &SiteHub::beginImport);
    // Takes no argument from the signal: the sites exported are those stored at that moment.
    connect(&notifications, &AppNotifications::exportSitesRequested, this,
            [this] { m_hub->exportSites(m_store.sites()); });
    connect(&notifications, &AppNotifications::openSiteRequested, hub, &SiteHub::openSite);
    connect(&notifications, &AppNotifications::openFilesRequested, hub, &SiteHub::importDocuments);
    connect(&nearcast, &NearcastService::receivedFileChanged, this, &ContentView::receivedFile);

    // Brings the detail column in line with the hub's selection from the start, after the
    // connections are in place.
    updateDetail();
}

void ContentView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange)
        applyStyle();
}

// Everything here derives from the current font and palette, so a change of either needs a new
// run.
void ContentView::applyStyle()
{
    m_footer->setFont(KitPalette::caption2(this));
    KitPalette::setTextColor(m_footer, KitPalette::secondary(this));
    // A hairline in the text colour, faint in light and dark palettes alike.
    QColor line = palette().color(QPalette::WindowText);
    // An alpha of 0.18 is about 46 of 255.
    line.setAlphaF(0.18f);
    KitPalette::setTextColor(m_divider, line);
}

// The members, the hub among them, are destroyed before the QWidget base deletes the child
// widgets, so the connections are cut here while everything still exists.
ContentView::~ContentView()
{
    // The hub's signals must not reach the half-destroyed widgets.
    m_hub->disconnect(this);
    // updateDetail asks the hub for the selected site, so a store change must not call it once the
    // hub is gone.
    disconnect(&m_store, nullptr, this, nullptr);
}

// Null while the placeholder is shown.
SiteDetailView *ContentView::detailView() const
{
    return m_detail;
}

SiteEditorView *ContentView::editor() const
{
    return m_editor;
}

QMessageBox *ContentView::conflictDialog() const
{
    return m_conflictDialog;
}

QMessageBox *ContentView::deleteDialog() const
{
    return m_deleteDialog;
}

// Null when no alert is on screen.
QMessageBox *ContentView::alert() const
{
    return m_alert;
}

PeerSendSheet *ContentView::sendSheet() const
{
    return m_sendSheet;
}

// Takes effect with the next panel. The picker must not be null, as the panels call it without a
// check.
void ContentView::setFilePicker(std::shared_ptr<FilePicker> picker)
{
    m_picker = std::move(picker);
}

// Runs after a change of selection and after any change in the store, and ends in one of three
// ways: the placeholder, the same pane with a newer record, or a new pane for another site.
void ContentView::updateDetail()
{
    const auto site = m_hub->selectedSite();
    if (!site) {
        // The switch comes while m_detail is still set. updateTitle, run by it, sees that the pane
        // is not the current widget and puts the application's name in the title.
        m_detailStack->setCurrentWidget(m_placeholder);
        if (m_detail)
            m_detail->deleteLater();
        // deleteLater keeps the pane alive until control is back in the event loop, in case this
        // call began in the pane itself. The pointer is cleared now so that no later call takes
        // that pane for a live one.
        m_detail = nullptr;
        return;
    }
    if (m_detail && m_detail->site().id == site->id) {
        // The same site, perhaps with a new record: the pane follows it and keeps its state.
        if (m_detail->site() != *site)
            m_detail->showSite(*site);
        m_detailStack->setCurrentWidget(m_detail);
        // Called by hand because the stack signals nothing when the pane is already the current
        // one; a renamed site would otherwise keep its old name in the title.
        updateTitle();
        return;
    }
    // Another site gets a pane of its own, whose transient state starts anew.
    if (m_detail)
        m_detail->deleteLater();
    // The edit callback keeps the id and not the record: it opens the editor with what the store
    // holds when it is called, and does nothing if the site has been removed.
    const QUuid id = site->id;
    m_detail = new SiteDetailView(*site, m_sessions, [this, id] {
        if (const auto current = m_store.site(id))
            m_hub->editSite(*current);
    }, m_detailStack);
    m_detail->setObjectName(QStringLiteral("siteDetailView"));
    m_detailStack->addWidget(m_detail);
    // m_detail already points to the new pane here, as updateTitle needs when the stack reports
    // the switch.
    m_detailStack->setCurrentWidget(m_detail);
}

// The title takes the site's name on two conditions: a pane exists and it is the one in front. In
// all other cases it is the application's name.
void ContentView::updateTitle()
{
    const bool paneShown = m_detail && m_detailStack->currentWidget() == m_detail;
    setWindowTitle(paneShown ? m_detail->site().displayName() : QStringLiteral("Ferrolink"));
}

void ContentView::showEditor()
{
    // The editor closes itself, after saving or when cancelled; only a new site opens one.
    const auto &site = m_hub->editingSite();
    if (!site)
        return;
    // The old editor is disconnected before it is closed. Its finished handler would otherwise
    // cancel the new request when both are for the same site.
    if (m_editor) {
        // A new request replaces the open editor; nothing of it is saved.
        m_editor->disconnect(this);
        m_editor->close();
    }
    // A site counts as new as long as the store has no record under its id, wherever the request
    // came from.
    const bool isNew = !m_store.site(site->id).has_value();
    auto *editor = new SiteEditorView(*site, isNew, [this](const TransferSite &edited, std::optional<QString> secret) {
        m_hub->saveEditedSite(edited, secret);
    }, this);
    editor->setObjectName(QStringLiteral("siteEditor"));
    // The check holds a guarded pointer, so with the hub gone it asks for no confirmation instead
    // of reaching into a dead object.
    editor->setSaveCheck([hub = QPointer<SiteHub>(m_hub.get())](const TransferSite &edited) {
        return hub ? hub->saveConfirmation(edited) : std::nullopt;
    });
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->setWindowModality(Qt::WindowModal);
    if (m_backend)
        editor->setDiscoveryBackend(m_backend);
    // The id is copied because the handler runs later, when the hub may be editing something else
    // or nothing.
    const QUuid id = site->id;
    // Covers every way the editor can close. If saving has already ended the edit in the hub, the
    // ids no longer match up and nothing is cancelled.
    connect(editor, &QDialog::finished, this, [this, id] {
        if (m_hub->editingSite() && m_hub->editingSite()->id == id)
            m_hub->cancelEditing();
    });
    m_editor = editor;
    // open returns at once; the result arrives through the save callback and the finished signal.
    editor->open();
}

void ContentView::showExportPanel()
{
    const auto &request = m_hub->pendingExport();
    if (!request)
        return;
    // The picker may answer after this method has returned. The id ensures that a path chosen for
    // one export does not complete another that has replaced it.
    const QUuid id = request->id;
    m_picker->chooseSaveLocation(this, request->filename, [hub = QPointer<SiteHub>(m_hub.get()), id](const std::optional<QString> &path) {
        if (hub && hub->pendingExport() && hub->pendingExport()->id == id)
            hub->completeExport(path);
    });
}

void ContentView::showImportPanel()
{
    if (!m_hub->isImporting())
        return;
    // An import request has no record and no id, just the flag tested above, so the answer is
    // passed on as long as the hub exists. An empty answer is passed on too, so that the hub
    // learns how the panel ended.
    m_picker->chooseDocumentToOpen(this, [hub = QPointer<SiteHub>(m_hub.get())](const std::optional<QString> &path) {
        if (hub)
            hub->completeImportPanel(path);
    });
}

void ContentView::showConflictDialog()
{
    const auto &pending = m_hub->pendingImport();
    // An open box goes in either case: when another import takes its place and when nothing is
    // pending any more. It is disconnected first, so that closing it does not count as the user's
    // cancelling.
    if (m_conflictDialog) {
        m_conflictDialog->disconnect(this);
        m_conflictDialog->close();
    }
    if (!pending)
        return;
    QMessageBox *box = makeBox(this, QStringLiteral("importConflictDialog"), QStringLiteral("doc.on.doc"),
                               KitPalette::blue(), pending->title(),
                               pending->message());
    // Maps each button to what it stands for, so that the click handler need not compare labels.
    // The map is copied into the handler and lasts as long as the connection.
    QHash<QAbstractButton *, std::optional<SiteStore::ConflictResolution>> choices;
    for (const PendingImport::Choice &choice : pending->choices()) {
        QPushButton *button = addButton(box, choice.label,
                                        choice.resolution ? QMessageBox::AcceptRole : QMessageBox::RejectRole,
                                        buttonName(choice.resolution));
        choices.insert(button, choice.resolution);
        if (!choice.resolution) {
            // The safe choice is the default: Enter must not replace stored sites.
            box->setDefaultButton(button);
            // The Escape key then acts as this button and ends in cancelImport too.
            box->setEscapeButton(button);
        }
    }
    // Told before the box closes, so that the choice is made before "finished" below.
    connect(box, &QMessageBox::buttonClicked, this, [this, choices](QAbstractButton *button) {
        // A button that is not in the map yields an empty resolution and so cancels the import;
        // nothing is stored by mistake.
        const auto resolution = choices.value(button);
        if (resolution)
            m_hub->resolveImport(*resolution);
        else
            m_hub->cancelImport();
    });
    // The id lets the handler below tell this import from a later one.
    const QUuid id = pending->id;
    // Closed any other way: nothing is imported.
    connect(box, &QDialog::finished, this, [this, id] {
        // After a click the choice has already been made. This acts when the same import is still
        // pending, as when the box was closed without a button.
        if (m_hub->pendingImport() && m_hub->pendingImport()->id == id)
            m_hub->cancelImport();
    });
    m_conflictDialog = box;
    box->open();
}

// Works like the conflict dialog: the old box is closed without its handlers, and a new one opens
// if the hub has a request.
void ContentView::showDeleteDialog()
{
    const auto &request = m_hub->pendingDelete();
    if (m_deleteDialog) {
        m_deleteDialog->disconnect(this);
        m_deleteDialog->close();
    }
    if (!request)
        return;
    QMessageBox *box = makeBox(this, QStringLiteral("deleteConfirmation"), QStringLiteral("trash"), KitPalette::red(),
                               request->title(),
                               request->message());
    QPushButton *remove = addButton(box, request->confirmTitle(), QMessageBox::DestructiveRole,
                                    QStringLiteral("confirmDeleteButton"));
    QPushButton *cancel = addButton(box, QStringLiteral("Cancel"), QMessageBox::RejectRole,
                                    QStringLiteral("cancelDeleteButton"));
    // Enter and Escape both lead to Cancel, so deleting takes a deliberate press of the other
    // button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // Cancel needs no branch here: the request is still pending when the box finishes, and the
    // handler below withdraws it.
    connect(box, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton *button) {
        if (button == remove)
            m_hub->deleteSites();
    });
    const QUuid id = request->id;
    connect(box, &QDialog::finished, this, [this, id] {
        // After a confirmed deletion this finds no matching request, provided that deleteSites has
        // cleared it, and leaves the hub alone.
        if (m_hub->pendingDelete() && m_hub->pendingDelete()->id == id)
            m_hub->cancelDelete();
    });
    m_deleteDialog = box;
    box->open();
}

void ContentView::showSendSheet()
{
    const auto &request = m_hub->pendingPeerSend();
    // The hub has dropped the request, so the sheet on screen is told to finish. It stays
    // connected, and its finished handler can still delete it.
    if (!request) {
        if (m_sendSheet)
            m_sendSheet->finish();
        return;
    }
    if (m_sendSheet) {
        m_sendSheet->disconnect(this);
        m_sendSheet->finish();
    }
    // The service's settings are read when the sheet is made.
    auto *sheet = new PeerSendSheet(*request, m_nearcast.config(), this, m_backend);
    sheet->setObjectName(QStringLiteral("peerSendSheet"));
    const QUuid id = request->id;
    // The sheet does not delete itself on closing as the boxes do; this handler does it, and ends
    // the request in the hub if it is still the same one.
    connect(sheet, &QDialog::finished, this, [this, sheet, id] {
        sheet->deleteLater();
        if (m_hub->pendingPeerSend() && m_hub->pendingPeerSend()->id == id)
            m_hub->finishPeerSend();
    });
    m_sendSheet = sheet;
    sheet->open();
}

void ContentView::showNextAlert()
{
    // One alert at a time; the next shows when this one is dismissed. One whose record the hub
    // dropped meanwhile goes.
    if (m_alert) {
        // The id was stored on the box when it was made and is the one link between the alert and
        // its record.
        const QUuid shown = m_alert->property("recordID").toUuid();
        // The shown record may be of any of the five kinds, so its id is looked for in each of
        // them.
        const bool current = (m_hub->notice() && m_hub->notice()->id == shown)
            || (m_hub->storeAlert() && m_hub->storeAlert()->id == shown)
            || (m_hub->secretAlert() && m_hub->secretAlert()->id == shown)
            || (m_hub->sharingError() && m_hub->sharingError()->id == shown)
            || (m_hub->importSummary() && m_hub->importSummary()->id == shown);
        // Still current: the texts are brought up to date in place and the alert stays, even if a
        // record of a higher rank has arrived since.
        if (current) {
            // A failure that joined the alert on screen changes its message.
            if (m_hub->sharingError() && m_hub->sharingError()->id == shown
                && m_alert->informativeText() != m_hub->sharingError()->message)
                m_alert->setInformativeText(m_hub->sharingError()->message);
            // So does an import that joined the summary on screen, and its title.
            if (const auto &summary = m_hub->importSummary(); summary && summary->id == shown
                && (m_alert->text() != summary->title || m_alert->informativeText() != summary->message)) {
                m_alert->setWindowTitle(KitText::windowTitle(summary->title));
                m_alert->setAccessibleName(summary->title);
                KitText::setMessageTexts(m_alert, summary->title, summary->message);
            }
            return;
        }
        // Disconnected first, because the finished handler would call this method again from
        // within close.
        m_alert->disconnect(this);
        m_alert->close();
        // Clears the place for the alert chosen below; the finished handler, now cut off, would
        // have done it.
        m_alert = nullptr;
    }
    QMessageBox *box = nullptr;
    // Each branch below fills in the same three things: the box, the id of its record and the call
    // that drops that record from the hub.
    std::function<void()> dismiss;
    QUuid recordID;
    // The order of the branches is the order of rank: notice, store, secret, sharing error, import
    // summary. With a store alert and a summary both waiting, the store alert shows first and the
    // summary after it is dismissed.
    if (const auto &notice = m_hub->notice()) {
        recordID = notice->id;
        box = makeBox(this, QStringLiteral("appNoticeAlert"), QStringLiteral("exclamationmark.triangle.fill"),
                      KitPalette::orange(), notice->title, notice->message);
        // It names a path that the user may want to copy.
        box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // The id is compared again on dismissal, so that a newer notice which has replaced this
        // one is not dropped unread.
        dismiss = [hub = m_hub.get(), id = notice->id] {
            if (hub->notice() && hub->notice()->id == id)
                hub->dismissNotice();
        };
    } else if (const auto &alert = m_hub->storeAlert()) {
        recordID = alert->id;
        box = makeBox(this, QStringLiteral("siteStoreAlert"), QStringLiteral("exclamationmark.triangle.fill"),
                      KitPalette::red(), alert->title, alert->message);
        dismiss = [hub = m_hub.get(), id = alert->id] {
            if (hub->storeAlert() && hub->storeAlert()->id == id)
                hub->dismissStoreAlert();
        };
    } else if (const auto &secret = m_hub->secretAlert()) {
        recordID = secret->id;
        box = makeBox(this, QStringLiteral("secretNotSavedAlert"), QStringLiteral("key.slash"), KitPalette::orange(),
                      secret->title, secret->message);
        dismiss = [hub = m_hub.get(), id = secret->id] {
            if (hub->secretAlert() && hub->secretAlert()->id == id)
                hub->dismissSecretAlert();
        };
    } else if (const auto &error = m_hub->sharingError()) {
        recordID = error->id;
        box = makeBox(this, QStringLiteral("sharingErrorAlert"), QStringLiteral("exclamationmark.triangle.fill"),
                      KitPalette::orange(), SiteSharingError::title(),
                      error->message);
        dismiss = [hub = m_hub.get(), id = error->id] {
            if (hub->sharingError() && hub->sharingError()->id == id)
                hub->dismissSharingError();
        };
    } else if (const auto &summary = m_hub->importSummary()) {
        recordID = summary->id;
        box = makeBox(this, QStringLiteral("importSummaryAlert"), QStringLiteral("info.circle"), KitPalette::blue(),
                      summary->title,
                      summary->message);
        dismiss = [hub = m_hub.get(), id = summary->id] {
            if (hub->importSummary() && hub->importSummary()->id == id)
                hub->dismissImportSummary();
        };
    }
    // No record of any kind is waiting.
    if (!box)
        return;
    // Must be set before the next change in the hub: without it the next call would not find the
    // record and would close this alert.
    box->setProperty("recordID", recordID);
    QPushButton *ok = addButton(box, QStringLiteral("OK"), QMessageBox::AcceptRole, QStringLiteral("alertOKButton"));
    // With a single button, Enter and Escape both dismiss the alert.
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    connect(box, &QDialog::finished, this, [this, dismiss] {
        // Cleared before dismiss, because dropping the record can make the hub signal and enter
        // showNextAlert from there; it must then find the place free.
        m_alert = nullptr;
        dismiss();
        // Brings up the next waiting record. If the dismissal has already done so, this call finds
        // that alert current and returns.
        showNextAlert();
    });
    m_alert = box;
    box->open();
}

// Hands a document received by the service to the hub, together with the folder set as its
// destination.
void ContentView::receivedFile(const QUrl &url)
{
    // An empty URL stands for no document and ends here.
    if (url.isEmpty())
        return;
    // Taken: the next document received is a change again, even at the same place.
    m_nearcast.setReceivedFile(std::nullopt);
    // toLocalFile gives an empty path for a URL that is not a local file.
    m_hub->importReceivedSites(url.toLocalFile(), m_nearcast.config().destinationDirectory);
}

/*
 * Builds the pane for one site: a toolbar above a stack of three pages (connection panel,
 * connecting wait, file listing), and the dialogs that open over it. User actions either call the
 * controller or set a value in the shared state; the state's change signals open or close the
 * matching dialog, and its answer goes back to the controller or the state. The refresh methods
 * redraw from what controller, browser and queue report. The constructor builds the widgets before
 * it binds signals, because handlers use them unchecked. When the session changes, the old
 * browser's and queue's connections are dropped before the new ones are made.
 */
#include "Ferrolink/SiteWindow/SiteDetailView.h"

#include "Ferrolink/SiteWindow/DropOverlay.h"
#include "Ferrolink/SiteWindow/FailureBanner.h"
#include "Ferrolink/SiteWindow/ListingDropArea.h"
#include "Ferrolink/SiteWindow/NamePromptDialog.h"
#include "OrvoUIKit/SymbolIcon.h"
#include "Ferrolink/SiteWindow/PasswordPromptDialog.h"
#include "Ferrolink/SiteWindow/RemoteListingView.h"
#include "Ferrolink/SiteWindow/SiteDetailController.h"
#include "Ferrolink/SiteWindow/SiteDetailState.h"
#include "Ferrolink/SiteWindow/SiteDialogs.h"
#include "Ferrolink/SiteWindow/TransfersView.h"
#include "Ferrolink/SiteWindow/UploadFolder.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/TransferQueue.h"
#include "OrvoUIKit/KitAccessibility.h"
#include "OrvoUIKit/KitPalette.h"
#include "OrvoUIKit/WrappingLabel.h"


#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Returns a scaled copy. A font sized in pixels reports -1 as its point size, so the factor is
// applied to whichever unit is in use: 10 pt times 1.5 gives 15 pt, while 13 px times 1.5 gives
// 19.5, rounded to 20 px.
QFont scaled(const QFont &base, qreal factor, bool bold = false)
{
    QFont font = base;
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else
        font.setPixelSize(qRound(font.pixelSize() * factor));
    // Set either way, so a bold base comes back regular unless bold is asked for.
    font.setBold(bold);
    return font;
}

// The object name is a fixed key for finding the widget from code and style sheets; the accessible
// name is what a screen reader speaks.
void name(QWidget *widget, const QString &objectName, const QString &accessibleName)
{
    widget->setObjectName(objectName);
    widget->setAccessibleName(accessibleName);
}

// The upload picker: files only (a Qt dialog cannot offer files and folders in one).
void pickFiles(QWidget *parent, std::function<void(QList<QUrl>)> done)
{
    auto *dialog = new QFileDialog(parent, QStringLiteral("Upload"));
    dialog->setObjectName(QStringLiteral("uploadPicker"));
    // The dialog is opened without blocking, so this function returns while it is still in use; it
    // has to delete itself once closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Upload"));
    dialog->setDirectory(UploadFolder::start());
    // Listens to finished rather than accepted, so that done also runs after a cancel, with an
    // empty list. presentImporter needs that call to reset its flag.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
        const QList<QUrl> chosen = result == QDialog::Accepted ? dialog->selectedUrls() : QList<QUrl>();
        UploadFolder::remember(chosen);
        done(chosen);
    });
    dialog->open();
}

} // namespace

// The view's widgets, its open dialogs and the code that keeps both in step with the state. Plain
// pointers are to widgets and actions that live in the pane's Qt object tree; dialogs, which come
// and go, are held in QPointers.
class SiteDetailView::Private {
public:
    // This and the next two pointers have no default: the constructor sets them before it calls
    // any builder.
    SiteDetailView *q;
    SiteDetailState *state;
    SiteDetailController *controller;
    // What presentImporter calls to choose files. It is held as a value so that setFilePicker can
    // put another one in its place.
    FilePicker picker = &pickFiles;

    QToolBar *toolbar = nullptr;
    QAction *upAction = nullptr;
    QAction *refreshAction = nullptr;
    QAction *newFolderAction = nullptr;
    QToolButton *sortButton = nullptr;
    QMenu *sortMenu = nullptr;
    QAction *uploadAction = nullptr;
    QAction *transfersAction = nullptr;
    QAction *disconnectAction = nullptr;

    QStackedWidget *pages = nullptr;
    QScrollArea *panelScroll = nullptr;
    QWidget *panelPage = nullptr;
    QLabel *panelIcon = nullptr;
    QLabel *panelName = nullptr;
    QLabel *panelSummary = nullptr;
    FailureBanner *banner = nullptr;
    QPushButton *editButton = nullptr;
    QPushButton *enterPasswordButton = nullptr;
    QPushButton *trustButton = nullptr;
    QPushButton *connectButton = nullptr;
    QLabel *ftpNote = nullptr;
    QLabel *trustStatus = nullptr;
    QWidget *connectingPage = nullptr;
    QLabel *connectingLabel = nullptr;
    QPushButton *cancelConnectButton = nullptr;
    QAction *cancelConnectAction = nullptr;
    ListingDropArea *dropArea = nullptr;

    // A non-null pointer means that the dialog is up, which the present methods use to avoid a
    // second one. Most finish handlers null it by hand, because deletion comes later than closing;
    // QPointer covers a dialog deleted in any other way.
    QPointer<PasswordPromptDialog> passwordPrompt;
    QPointer<QMessageBox> disconnectBox;
    QPointer<QMessageBox> overwriteBox;
    QPointer<QMessageBox> deleteBox;
    QPointer<QMessageBox> trustBox;
    QPointer<QMessageBox> trustFailureBox;
    QPointer<QMessageBox> identityNoticeBox;
    QPointer<NamePromptDialog> folderPrompt;
    QPointer<NamePromptDialog> renamePrompt;
    QPointer<QDialog> transfersSheet;
    QPointer<QMessageBox> secretAlertBox;

    // Connections to the current browser and queue, kept so that bindSession and the destructor
    // can cut exactly these.
    QList<QMetaObject::Connection> sessionConnections;

    void buildToolbar();
    void buildPanel();
    void buildConnecting();
    void buildConnected();
    void bindState();
    void bindSession();

    void refreshPage();
    void refreshPanel();
    void refreshToolbar();
    void rebuildSortMenu();
    void refreshOverlay();

    void presentPasswordPrompt(bool shown);
    void presentSecretAlert();
    void presentDisconnect(bool shown);
    void presentOverwrite();
    void presentDelete();
    void presentNewFolder(bool shown);
    void presentRename();
    void presentTransfers(bool shown);
    void presentImporter(bool shown);
    void presentTrust(bool shown);
    void presentTrustFailure();
    void presentIdentityNotice();

    // Reads the palette at each call, so icons made after a palette change have the new colour;
    // changeEvent has them made again.
    QColor textColor() const { return q->palette().color(QPalette::WindowText); }
    QIcon symbol(const QString &name) const { return SymbolIcon::icon(name, textColor()); }
};

// ---- construction -------------------------------------------------------------------------------

SiteDetailView::SiteDetailView(const TransferSite &site, SessionRegistry &sessions, std::function<void()> onEdit,
                               QWidget *parent)
    : QWidget(parent), d(std::make_unique<Private>())
{
    // Builders and handlers reach the widget through q, so this comes before any of them.
    d->q = this;
    setObjectName(QStringLiteral("siteDetailView"));
    d->state = new SiteDetailState(this);
    // The controller takes the state by reference, so the state is made first. Both are children
    // of the pane.
    d->controller = new SiteDetailController(site, sessions, *d->state, this);
    d->controller->setOnEdit(std::move(onEdit));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The order matters from here on: the page builders take the stack as parent and add their
    // page to it, so the stack is made before them. The drop area comes last, which changeEvent
    // relies on.
    d->buildToolbar();
    layout->addWidget(d->toolbar);
    d->pages = new QStackedWidget(this);
    d->pages->setObjectName(QStringLiteral("sitePages"));
    layout->addWidget(d->pages, 1);
    d->buildPanel();
    d->buildConnecting();
    d->buildConnected();

    // Dialogs open on change signals, so a value put into the state before this call opens nothing
    // by itself.
    d->bindState();
    connect(d->controller, &SiteDetailController::pageChanged, this, [this] { d->refreshPage(); });
    // An edited site needs its listing and panel texts renewed here. A change of browser or queue
    // is announced separately, by sessionChanged.
    connect(d->controller, &SiteDetailController::siteChanged, this, [this] {
        static_cast<RemoteListingView *>(d->dropArea->listing())->setSite(d->controller->site());
        d->refreshPanel();
    });
    connect(d->controller, &SiteDetailController::sessionChanged, this, [this] { d->bindSession(); });
    // sessionChanged was connected just now, so the session that the controller already has is
    // bound by hand.
    d->bindSession();
    d->refreshPage();
}

SiteDetailView::~SiteDetailView()
{
    // Dialogs are children; the controller's signals must not reach a half-gone view.
    d->controller->disconnect(this);
    d->state->disconnect(this);
    // Browser and queue are shared and may outlive the view. Qt would cut these connections by
    // itself, but not until the QObject base is destroyed, and by then the private part that the
    // handlers use is gone.
    for (const QMetaObject::Connection &connection : std::as_const(d->sessionConnections))
        disconnect(connection);
    // Dialogs, sheets and the picker go first: their signals reach into the private part.
    qDeleteAll(findChildren<QDialog *>(Qt::FindDirectChildrenOnly));
}

// Nothing is redrawn here: the controller's siteChanged, sessionChanged and pageChanged signals
// bring the view up to date.
void SiteDetailView::showSite(const TransferSite &site)
{
    d->controller->setSite(site);
}

const TransferSite &SiteDetailView::site() const
{
    return d->controller->site();
}

SiteDetailState &SiteDetailView::state() const
{
    return *d->state;
}

SiteDetailController &SiteDetailView::controller() const
{
    return *d->controller;
}

std::shared_ptr<RemoteBrowser> SiteDetailView::browser() const
{
    return d->controller->browser();
}

std::shared_ptr<TransferQueue> SiteDetailView::queue() const
{
    return d->controller->queue();
}

// An empty function restores the built-in dialog, since calling an empty std::function would
// throw. A replacement must call its callback once it is finished, with an empty list on cancel.
// Otherwise showingImporter stays true, setting it to true again emits nothing, and Upload opens
// no further picker.
void SiteDetailView::setFilePicker(FilePicker picker)
{
    d->picker = picker ? std::move(picker) : FilePicker(&pickFiles);
}

// The same controller entry that dropped and picked files go through.
void SiteDetailView::receiveFiles(const QList<QUrl> &urls)
{
    d->controller->receiveFiles(urls);
}

// Leads straight to the controller's uploadFiles, a path that the drop and picker handlers in this
// view do not take themselves.
void SiteDetailView::uploadFiles(const QList<QUrl> &urls)
{
    d->controller->uploadFiles(urls);
}

void SiteDetailView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Qt can send change events while the constructor is still running. The drop area is the last
    // piece built, so once it exists the toolbar, the sort menu and the panel do too.
    if (!d || !d->dropArea)
        return;
    // Icons are drawn in a palette colour, and some labels are given fonts and colours derived
    // from the pane's, so they have to be made again; Qt does not recolour them.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        d->refreshPanel();
        d->refreshToolbar();
        d->rebuildSortMenu();
    }
}

// ---- the pieces ---------------------------------------------------------------------------------

void SiteDetailView::Private::buildToolbar()
{
    toolbar = new QToolBar(q);
    name(toolbar, QStringLiteral("siteToolbar"), QStringLiteral("Site"));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setIconSize(QSize(20, 20));

    // Adds one command with its help text and names the button that the toolbar makes for it:
    // "upAction" gives a button called "upActionButton".
    auto addAction = [this](const QString &objectName, const QString &title, const QString &help) {
        QAction *action = toolbar->addAction(title);
        action->setObjectName(objectName);
        action->setToolTip(help);
        action->setStatusTip(help);
        if (QWidget *button = toolbar->widgetForAction(action)) {
            name(button, objectName + QStringLiteral("Button"), title);
            // A toolbar keeps its buttons out of the Tab order; these are the pane's commands.
            button->setFocusPolicy(Qt::TabFocus);
        }
        return action;
    };

    upAction = addAction(QStringLiteral("upAction"), QStringLiteral("Up"), QStringLiteral("Enclosing folder (Alt+Up)"));
    // Backspace goes up too, but from the file list only, which takes it itself: anywhere else it
    // may belong to a text field.
    upAction->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Up));
    // Works wherever the focus is in the window, but not while the toolbar is hidden, because Qt
    // ignores the shortcuts of actions whose widgets are all invisible. On the other two pages
    // Alt+Up therefore does nothing.
    upAction->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(upAction, &QAction::triggered, controller, &SiteDetailController::goUp);

    refreshAction = addAction(QStringLiteral("refreshAction"), QStringLiteral("Refresh"),
                              QStringLiteral("Refresh listing (Ctrl+R)"));
    // Ctrl+R, plus whatever key the platform itself uses for refreshing.
    refreshAction->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_R), QKeySequence(QKeySequence::Refresh)});
    refreshAction->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(refreshAction, &QAction::triggered, controller, &SiteDetailController::refresh);

    newFolderAction = addAction(QStringLiteral("newFolderAction"), QStringLiteral("New Folder"),
                                QStringLiteral("Create a folder here"));
    // Sets just the flag; its change signal makes presentNewFolder open the prompt. Upload,
    // Transfers and Disconnect work the same way, so code that sets the flag directly gets the
    // same dialog as the button.
    QObject::connect(newFolderAction, &QAction::triggered, q, [this] { state->setPromptingForFolder(true); });

    sortMenu = new QMenu(q);
    name(sortMenu, QStringLiteral("sortMenu"), QStringLiteral("Sort"));
    // Made by hand rather than through addAction, because the button has a menu that must open on
    // a plain click.
    sortButton = new QToolButton(toolbar);
    name(sortButton, QStringLiteral("sortButton"), QStringLiteral("Sort"));
    sortButton->setText(QStringLiteral("Sort"));
    sortButton->setToolTip(QStringLiteral("Sorting and display options"));
    sortButton->setPopupMode(QToolButton::InstantPopup);
    sortButton->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    sortButton->setMenu(sortMenu);
    // Reached with Tab like the other buttons, while a mouse click leaves the focus where it was.
    sortButton->setFocusPolicy(Qt::TabFocus);
    KitAccessibility::setMenuButton(sortButton);
    KitAccessibility::closeOnTrigger(sortMenu);
    toolbar->addWidget(sortButton)->setObjectName(QStringLiteral("sortAction"));
    // The menu is filled each time it is about to open, so changes made while it was closed need
    // no handling.
    QObject::connect(sortMenu, &QMenu::aboutToShow, q, [this] { rebuildSortMenu(); });

    uploadAction = addAction(QStringLiteral("uploadAction"), QStringLiteral("Upload"),
                             QStringLiteral("Upload files to this folder"));
    QObject::connect(uploadAction, &QAction::triggered, q, [this] { state->setShowingImporter(true); });

    transfersAction = addAction(QStringLiteral("transfersAction"), QStringLiteral("Transfers"),
                                QStringLiteral("Transfers"));
    QObject::connect(transfersAction, &QAction::triggered, q, [this] { state->setShowingTransfers(true); });

    disconnectAction = addAction(QStringLiteral("disconnectAction"), QStringLiteral("Disconnect"),
                                 QStringLiteral("Disconnect"));
    QObject::connect(disconnectAction, &QAction::triggered, q, [this] { state->setConfirmingDisconnect(true); });
}

void SiteDetailView::Private::buildPanel()
{
    // The panel scrolls where the pane is too short for it (a long failure at a large font);
    // its texts wrap at the pane's width, so no name or address makes the window wider.
    panelScroll = new QScrollArea(pages);
    name(panelScroll, QStringLiteral("connectionPanel"), QStringLiteral("Connection"));
    // Makes the content follow the width of the view, which is what lets the wrapping labels wrap
    // instead of scrolling sideways.
    panelScroll->setWidgetResizable(true);
    panelScroll->setFrameShape(QFrame::NoFrame);
    // No stop of its own for Tab: it brings the panel's buttons into view as they take the focus.
    panelScroll->setFocusPolicy(Qt::NoFocus);
    // Has no parent yet: setWidget below hands it to the scroll area.
    panelPage = new QWidget;
    name(panelPage, QStringLiteral("connectionPanelContent"), QStringLiteral("Connection"));
    panelIcon = new QLabel(panelPage);
    name(panelIcon, QStringLiteral("panelIcon"), QStringLiteral("Server"));
    panelIcon->setAlignment(Qt::AlignCenter);
    panelName = new WrappingLabel(panelPage);
    panelName->setObjectName(QStringLiteral("panelName"));
    panelName->setAlignment(Qt::AlignCenter);
    panelSummary = new WrappingLabel(panelPage);
    panelSummary->setObjectName(QStringLiteral("panelSummary"));
    panelSummary->setAlignment(Qt::AlignCenter);
    banner = new FailureBanner(panelPage);

    editButton = new QPushButton(QStringLiteral("Edit Site\u2026"), panelPage);
    name(editButton, QStringLiteral("editSiteButton"), QStringLiteral("Edit Site\u2026"));
    QObject::connect(editButton, &QPushButton::clicked, controller, &SiteDetailController::editSite);
    enterPasswordButton = new QPushButton(QStringLiteral("Enter Password\u2026"), panelPage);
    name(enterPasswordButton, QStringLiteral("enterPasswordButton"), QStringLiteral("Enter Password\u2026"));
    QObject::connect(enterPasswordButton, &QPushButton::clicked, controller, &SiteDetailController::enterPassword);
    trustButton = new QPushButton(QStringLiteral("Trust New Key\u2026"), panelPage);
    name(trustButton, QStringLiteral("trustNewKeyButton"), QStringLiteral("Trust New Key\u2026"));
    QObject::connect(trustButton, &QPushButton::clicked, controller, &SiteDetailController::trustNewKey);
    connectButton = new QPushButton(QStringLiteral("Connect"), panelPage);
    name(connectButton, QStringLiteral("connectButton"), QStringLiteral("Connect"));
    connectButton->setDefault(true);
    QObject::connect(connectButton, &QPushButton::clicked, controller, &SiteDetailController::connectSite);

    ftpNote = new QLabel(panelPage);
    ftpNote->setObjectName(QStringLiteral("unsupportedNote"));
    ftpNote->setAlignment(Qt::AlignCenter);
    trustStatus = new WrappingLabel(panelPage);
    trustStatus->setObjectName(QStringLiteral("trustStatus"));
    // Shows the text literally. By default a label guesses the format and may render text that
    // looks like markup.
    trustStatus->setTextFormat(Qt::PlainText);
    trustStatus->setAlignment(Qt::AlignCenter);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    buttons->addWidget(editButton);
    buttons->addWidget(enterPasswordButton);
    buttons->addWidget(trustButton);
    buttons->addWidget(connectButton);
    buttons->addStretch(1);

    auto *column = new QVBoxLayout;
    column->setSpacing(16);
    column->addWidget(panelIcon);
    column->addWidget(panelName);
    column->addWidget(panelSummary);
    // Centred at up to its maximum width; an aligned item would keep its narrow hint and clip
    // the wrapped hint below the message.
    auto *bannerRow = new QHBoxLayout;
    bannerRow->addStretch(1);
    // The stretches are 1 : 100 : 1, so of 1020 pixels the banner gets about 1000 and each side
    // about 10. Once the banner reaches its maximum width, the rest goes to the two sides equally,
    // which centres it.
    bannerRow->addWidget(banner, 100);
    bannerRow->addStretch(1);
    column->addLayout(bannerRow);
    column->addSpacing(4);
    column->addLayout(buttons);
    column->addWidget(trustStatus);
    column->addWidget(ftpNote);

    auto *outer = new QVBoxLayout(panelPage);
    outer->setContentsMargins(40, 40, 40, 40);
    outer->addStretch(1);
    outer->addLayout(column);
    outer->addStretch(1);
    // Comes after the page has its layout: a layout added to a scroll area's widget later would
    // leave the content invisible.
    panelScroll->setWidget(panelPage);
    pages->addWidget(panelScroll);
}

void SiteDetailView::Private::buildConnecting()
{
    connectingPage = new QWidget(pages);
    name(connectingPage, QStringLiteral("connectingPage"), QStringLiteral("Connecting"));
    auto *spinner = new QProgressBar(connectingPage);
    name(spinner, QStringLiteral("connectingProgress"), QStringLiteral("Connecting"));
    // An empty range turns the bar into a busy indicator, as the length of the wait is unknown.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(160);
    // "Connecting to <host>…": an address may be longer than the pane is wide.
    connectingLabel = new WrappingLabel(connectingPage);
    connectingLabel->setObjectName(QStringLiteral("connectingLabel"));
    connectingLabel->setAlignment(Qt::AlignCenter);
    // A server that drops packets keeps the wait going for the site's whole time-out.
    cancelConnectButton = new QPushButton(QStringLiteral("Cancel"), connectingPage);
    name(cancelConnectButton, QStringLiteral("cancelConnectButton"), QStringLiteral("Cancel"));
    cancelConnectButton->setToolTip(QStringLiteral("Stop connecting (Esc)"));
    QObject::connect(cancelConnectButton, &QPushButton::clicked, controller, &SiteDetailController::cancelConnect);
    // Escape anywhere in the window while the wait shows.
    cancelConnectAction = new QAction(QStringLiteral("Cancel Connecting"), q);
    cancelConnectAction->setObjectName(QStringLiteral("cancelConnectAction"));
    cancelConnectAction->setShortcut(QKeySequence(Qt::Key_Escape));
    cancelConnectAction->setShortcutContext(Qt::WindowShortcut);
    // Starts disabled so that Escape stays free for other uses; refreshPage enables it for as long
    // as the connecting page shows.
    cancelConnectAction->setEnabled(false);
    // Attached to the pane itself, because the toolbar is hidden during the wait and would take
    // the shortcut down with it.
    q->addAction(cancelConnectAction);
    QObject::connect(cancelConnectAction, &QAction::triggered, controller, &SiteDetailController::cancelConnect);
    auto *layout = new QVBoxLayout(connectingPage);
    layout->addStretch(1);
    layout->addWidget(spinner, 0, Qt::AlignHCenter);
    layout->addWidget(connectingLabel);
    layout->addWidget(cancelConnectButton, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    pages->addWidget(connectingPage);
}

void SiteDetailView::Private::buildConnected()
{
    dropArea = new ListingDropArea(pages);
    // The listing shares the pane's state object, so a request it makes there, such as a rename,
    // reaches the present methods through bindState.
    auto *listing = new RemoteListingView(*state, dropArea);
    // Files can arrive by way of the listing or of the area around it; both signals end in the
    // same controller call.
    QObject::connect(listing, &RemoteListingView::filesDropped, controller, &SiteDetailController::receiveFiles);
    dropArea->setListing(listing);
    // A drag over the area sets the flag in the state, and the flag's change signal makes
    // refreshOverlay show or hide the overlay.
    QObject::connect(dropArea, &ListingDropArea::targetedChanged, state, &SiteDetailState::setDropTargeted);
    QObject::connect(dropArea, &ListingDropArea::dropped, controller, &SiteDetailController::receiveFiles);
    pages->addWidget(dropArea);
}

// Ties each value that asks for a dialog to its present method. The texts typed into prompts are
// not bound here: a prompt reads its text once, when it is created. Code that opens one must
// therefore set the text first, for example renameText before renaming.
void SiteDetailView::Private::bindState()
{
    QObject::connect(state, &SiteDetailState::promptingForSecretChanged, q,
                     [this](bool shown) { presentPasswordPrompt(shown); });
    QObject::connect(state, &SiteDetailState::confirmingDisconnectChanged, q,
                     [this](bool shown) { presentDisconnect(shown); });
    QObject::connect(state, &SiteDetailState::overwriteCandidatesChanged, q, [this] { presentOverwrite(); });
    QObject::connect(state, &SiteDetailState::pendingDeleteChanged, q, [this] { presentDelete(); });
    QObject::connect(state, &SiteDetailState::promptingForFolderChanged, q,
                     [this](bool shown) { presentNewFolder(shown); });
    QObject::connect(state, &SiteDetailState::renamingChanged, q, [this] { presentRename(); });
    QObject::connect(state, &SiteDetailState::showingTransfersChanged, q,
                     [this](bool shown) { presentTransfers(shown); });
    QObject::connect(state, &SiteDetailState::showingImporterChanged, q,
                     [this](bool shown) { presentImporter(shown); });
    QObject::connect(state, &SiteDetailState::isDropTargetedChanged, q, [this] { refreshOverlay(); });
    QObject::connect(state, &SiteDetailState::confirmingTrustChanged, q, [this](bool shown) { presentTrust(shown); });
    QObject::connect(state, &SiteDetailState::trustFailureChanged, q, [this] { presentTrustFailure(); });
    QObject::connect(state, &SiteDetailState::identityNoticeChanged, q, [this] { presentIdentityNotice(); });
    QObject::connect(state, &SiteDetailState::secretAlertChanged, q, [this] { presentSecretAlert(); });
}

// Moves the view over to the controller's current browser and queue. It runs once from the
// constructor and again at each sessionChanged.
void SiteDetailView::Private::bindSession()
{
    // Without this a former session would go on refreshing the pane, and each rebinding would add
    // one more refresh per signal.
    for (const QMetaObject::Connection &connection : std::as_const(sessionConnections))
        QObject::disconnect(connection);
    sessionConnections.clear();
    // These raw pointers are used to connect and not kept. The handlers capture only this and ask
    // the controller again, so they read the session that is current when they run.
    RemoteBrowser *browser = controller->browser().get();
    TransferQueue *queue = controller->queue().get();
    // The toolbar depends on whether a folder has been listed, which changes with this signal.
    sessionConnections << QObject::connect(browser, &RemoteBrowser::listedAtChanged, q, [this] { refreshToolbar(); });
    // A new path affects whether Up is possible, the folder named in the drop text, and an
    // overwrite question that is already open.
    sessionConnections << QObject::connect(browser, &RemoteBrowser::currentPathChanged, q, [this] {
        refreshToolbar();
        refreshOverlay();
        if (overwriteBox)
            SiteDialogs::update(overwriteBox, controller->overwriteConfirmation());
    });
    // The list in braces compiles only while the four signals have the same parameter types.
    for (auto signal : {&RemoteBrowser::sortFieldChanged, &RemoteBrowser::sortAscendingChanged,
                        &RemoteBrowser::foldersFirstChanged, &RemoteBrowser::showHiddenChanged}) {
        // Later, not now: the change may come from one of the menu's own entries, which must
        // not be deleted while it is being triggered.
        sessionConnections << QObject::connect(browser, signal, q, [this] {
            // A closed menu is skipped, since it is rebuilt on opening. The second check, in the
            // queued call, covers a menu that closes in the meantime, as it does when a chosen
            // entry closes it.
            if (sortMenu->isVisible())
                QMetaObject::invokeMethod(sortMenu, [this] {
                    if (sortMenu->isVisible())
                        rebuildSortMenu();
                }, Qt::QueuedConnection);
        });
    }
    // Both the transfer count in the toolbar and the text of an open disconnect question come from
    // the queue's items.
    sessionConnections << QObject::connect(queue, &TransferQueue::itemsChanged, q, [this] {
        refreshToolbar();
        if (disconnectBox)
            SiteDialogs::update(disconnectBox, controller->disconnectConfirmation());
    });
    // The cast holds because buildConnected puts a RemoteListingView into the drop area.
    static_cast<RemoteListingView *>(dropArea->listing())
        ->setSession(controller->site(), controller->browser(), controller->queue());
    // A sheet of the old queue would show transfers that are no longer the pane's.
    if (transfersSheet)
        transfersSheet->close();
    // The new session may be at another stage than the old one, so both the buttons and the page
    // shown are worked out afresh.
    refreshToolbar();
    refreshPage();
}

// ---- showing the state --------------------------------------------------------------------------

void SiteDetailView::Private::refreshPage()
{
    // The controller decides which page is due; this method shows it and sees to focus, toolbar
    // and overlay. It may be called at any time, as focus moves only when the page really changes.
    const auto page = controller->page();
    // The page left hands its focus to the one shown: the keyboard stays with the pane's work.
    QWidget *focus = QApplication::focusWidget();
    // Read before the switch, because the stack moves the focus itself when it changes pages.
    // Focus outside the pane, in a sidebar for instance, is left alone on the panel and listing
    // pages.
    const bool focusInPane = focus && q->isAncestorOf(focus);
    switch (page) {
    case SiteDetailController::Page::ConnectionPanel: {
        // Runs before the focus step below, which asks whether the Connect button is enabled.
        refreshPanel();
        // Tells a change of page from a refresh of the same one. Without it each refresh would
        // pull the focus back to the button while the user is on another.
        const bool arriving = pages->currentWidget() != panelScroll;
        pages->setCurrentWidget(panelScroll);
        // A disabled button cannot take the focus, so then the stack's own choice stands.
        if (arriving && focusInPane && connectButton->isEnabled())
            connectButton->setFocus(Qt::OtherFocusReason);
        break;
    }
    case SiteDetailController::Page::Connecting: {
        connectingLabel->setText(SiteDetailController::connectingText(controller->site()));
        connectingLabel->setAccessibleName(connectingLabel->text());
        const bool arriving = pages->currentWidget() != connectingPage;
        pages->setCurrentWidget(connectingPage);
        // Also takes the focus when no widget has it, which can happen when the widget that had it
        // has just gone. The active-window check keeps a background window from claiming it.
        if (arriving && (focusInPane || !focus) && q->isActiveWindow())
            cancelConnectButton->setFocus(Qt::OtherFocusReason);
        break;
    }
    case SiteDetailController::Page::Connected: {
        // The stack hands the focus of the page it leaves to the first stop of the new one (a
        // crumb or a column title); after connecting it belongs on the files.
        const bool arriving = pages->currentWidget() != dropArea;
        pages->setCurrentWidget(dropArea);
        if (arriving && focusInPane)
            static_cast<RemoteListingView *>(dropArea->listing())->focusFiles();
        break;
    }
    }
    // Hiding the toolbar also switches off its shortcuts, so listing commands cannot be triggered
    // from the panel or during the wait.
    toolbar->setVisible(page == SiteDetailController::Page::Connected);
    cancelConnectAction->setEnabled(page == SiteDetailController::Page::Connecting);
    refreshToolbar();
    // A drag may still be over the pane when the page changes, so the overlay is checked again and
    // hidden if the listing is no longer shown.
    refreshOverlay();
}

void SiteDetailView::Private::refreshPanel()
{
    const TransferSite &site = controller->site();
    q->setWindowTitle(site.displayName());
    q->setAccessibleName(site.displayName());
    // The icon grows with the text: a line height of 20 gives a side of 64.
    const int iconSide = qRound(q->fontMetrics().height() * 3.2);
    // Passing the screen's pixel ratio keeps the icon sharp: at a ratio of 2, a side of 64 is
    // drawn with 128 real pixels.
    panelIcon->setPixmap(SymbolIcon::icon(QStringLiteral("externaldrive.connected.to.line.below"),
                                           KitPalette::secondary(q))
                             .pixmap(QSize(iconSide, iconSide), q->devicePixelRatioF()));
    panelName->setText(site.displayName());
    panelName->setAccessibleName(site.displayName());
    // Derived from the pane's font, not from the label's own, so repeated refreshes do not enlarge
    // it again and again.
    panelName->setFont(scaled(q->font(), 1.5, true));
    panelSummary->setText(site.summary());
    panelSummary->setAccessibleName(site.summary());
    KitPalette::setTextColor(panelSummary, KitPalette::secondary(q));

    const RemoteBrowser::State &browserState = controller->browser()->state();
    const bool failed = browserState.kind() == RemoteBrowser::State::Kind::Failed;
    // The message is read just in the failed state. In other states the banner keeps its old text,
    // but is hidden.
    if (failed)
        banner->setFailure(browserState.message(), controller->errorHint());
    banner->setVisible(failed);
    enterPasswordButton->setVisible(controller->offersEnterPassword());
    trustButton->setVisible(controller->offersTrustNewKey());
    // Stays visible but disabled while a key is being trusted, so that the step cannot be started
    // twice from here.
    trustButton->setEnabled(!controller->isTrusting());
    connectButton->setEnabled(controller->connectEnabled());
    const std::optional<QString> trusting = controller->trustStatus();
    // With no status the text is emptied as well as hidden, so no stale message is left on the
    // label or its accessible name. The note below is handled the same way.
    trustStatus->setText(trusting.value_or(QString()));
    trustStatus->setAccessibleName(trusting.value_or(QString()));
    trustStatus->setVisible(trusting.has_value());
    trustStatus->setFont(KitPalette::caption(q));
    KitPalette::setTextColor(trustStatus, KitPalette::secondary(q));
    const std::optional<QString> note = SiteDetailController::unsupportedNote(site);
    ftpNote->setText(note.value_or(QString()));
    ftpNote->setAccessibleName(note.value_or(QString()));
    ftpNote->setVisible(note.has_value());
    ftpNote->setFont(KitPalette::caption(q));
    KitPalette::setTextColor(ftpNote, KitPalette::secondary(q));
}

// Brings the buttons in line with browser and queue. It runs on listing, path and queue changes,
// at each page refresh and on palette changes, so it sets everything from scratch and relies on no
// earlier call.
void SiteDetailView::Private::refreshToolbar()
{
    const RemoteBrowser &browser = *controller->browser();
    upAction->setEnabled(browser.canGoUp());
    // Both act on the folder shown: they wait until one has been listed.
    const bool listed = controller->hasListedFolder();
    newFolderAction->setEnabled(listed);
    uploadAction->setEnabled(listed);
    // Follows the same condition as the Upload button, so a drag is refused while there is no
    // listed folder to receive it.
    dropArea->setAcceptDrops(listed);
    // This one count picks both the icon and the help text, so the two always agree.
    const int active = controller->queue()->activeCount();
    upAction->setIcon(symbol(QStringLiteral("arrow.up")));
    refreshAction->setIcon(symbol(QStringLiteral("arrow.clockwise")));
    newFolderAction->setIcon(symbol(QStringLiteral("folder.badge.plus")));
    sortButton->setIcon(symbol(QStringLiteral("arrow.up.arrow.down")));
    uploadAction->setIcon(symbol(QStringLiteral("arrow.up.doc")));
    transfersAction->setIcon(symbol(SiteDetailController::transfersSymbol(active)));
    const QString help = SiteDetailController::transfersHelp(active);
    transfersAction->setToolTip(help);
    transfersAction->setStatusTip(help);
    // The item keeps its name; the count is in its help text.
    transfersAction->setText(QStringLiteral("Transfers"));
    // The tooltip is for the eye; the description gives the same count to a screen reader, whose
    // button name stays "Transfers".
    if (QWidget *button = toolbar->widgetForAction(transfersAction))
        button->setAccessibleDescription(help);
    disconnectAction->setIcon(symbol(QStringLiteral("eject")));
}

// Fills the menu anew from the browser's current settings. It must not run directly from one of
// the menu's own entries, because clearing deletes them.
void SiteDetailView::Private::rebuildSortMenu()
{
    const RemoteBrowser &browser = *controller->browser();
    sortMenu->clear();
    // clear() removes the actions but not their groups, which are children of the menu and would
    // pile up with each opening.
    qDeleteAll(sortMenu->findChildren<QActionGroup *>(Qt::FindDirectChildrenOnly));
    sortMenu->addSection(QStringLiteral("Sort By"));
    // One exclusive choice, the current key checked, for the eye and for assistive technology.
    auto *keys = new QActionGroup(sortMenu);
    keys->setExclusive(true);
    // The entries depend on the direction as well as the key, which is why a change of direction
    // also rebuilds an open menu.
    for (const SiteDetailController::SortEntry &entry :
         SiteDetailController::sortEntries(browser.sortField(), browser.sortAscending())) {
        QAction *action = sortMenu->addAction(symbol(entry.symbol), entry.title);
        action->setObjectName(QStringLiteral("sortBy") + SortFields::rawValue(entry.field));
        action->setData(entry.symbol);
        action->setCheckable(true);
        action->setChecked(entry.isCurrent);
        keys->addAction(action);
        // triggered fires once per choice, and also when the checked key is chosen again. toggled
        // would fire for the entry losing its check too, and stay silent on a repeated choice. The
        // field is captured by value because entry ends with the loop.
        QObject::connect(action, &QAction::triggered, controller,
                         [this, field = entry.field] { controller->chooseSort(field); });
    }
    sortMenu->addSeparator();
    // Makes an on/off entry tied to one of the browser's setters, passed as a member pointer.
    auto toggle = [this](const QString &objectName, const QString &title, bool value, auto setter) {
        QAction *action = sortMenu->addAction(title);
        action->setObjectName(objectName);
        action->setCheckable(true);
        // Set before the connection below is made, so showing the current value does not call the
        // setter.
        action->setChecked(value);
        // The browser is looked up when the entry is toggled, so the setting goes to the session
        // current at that moment.
        QObject::connect(action, &QAction::toggled, controller,
                         [this, setter](bool on) { (controller->browser().get()->*setter)(on); });
        return action;
    };
    toggle(QStringLiteral("ascendingToggle"), QStringLiteral("Ascending"), browser.sortAscending(),
           &RemoteBrowser::setSortAscending);
    toggle(QStringLiteral("foldersOnTopToggle"), QStringLiteral("Folders on Top"), browser.foldersFirst(),
           &RemoteBrowser::setFoldersFirst);
    sortMenu->addSeparator();
    toggle(QStringLiteral("showHiddenToggle"), QStringLiteral("Show Hidden Files"), browser.showHidden(),
           &RemoteBrowser::setShowHidden);
}

// Recomputes text, size and visibility of the drop overlay from the state, the current folder and
// the page shown.
void SiteDetailView::Private::refreshOverlay()
{
    DropOverlay *overlay = dropArea->overlay();
    overlay->setText(SiteDetailController::dropText(controller->browser()->currentPath()));
    // The flag alone is not enough: it may still be set when the connection ends and another page
    // comes to the front.
    const bool shown = state->isDropTargeted() && pages->currentWidget() == dropArea;
    // The geometry is copied from the drop area at each refresh, so the overlay covers the area at
    // its present size when a drag begins.
    overlay->setGeometry(dropArea->rect());
    overlay->setVisible(shown);
    if (shown)
        overlay->raise();
}

// ---- dialogs and sheets -------------------------------------------------------------------------

void SiteDetailView::Private::presentPasswordPrompt(bool shown)
{
    // The flag was cleared. Closing a dialog that is still open counts as rejecting it, so the
    // handler below then runs cancelPrompt. When the dialog's own end led here, the pointer is
    // already null and nothing is closed twice.
    if (!shown) {
        if (passwordPrompt)
            passwordPrompt->close();
        return;
    }
    if (passwordPrompt)
        return;
    // Starts from the text and the save choice in the state. The connections below write each edit
    // back there, where connectWithTypedSecret finds them without needing the dialog.
    passwordPrompt = new PasswordPromptDialog(SiteDetailController::promptHeading(controller->site()),
                                              state->typedSecret(), state->savePrompted(), q);
    PasswordPromptDialog *dialog = passwordPrompt;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &PasswordPromptDialog::textChanged, state, &SiteDetailState::setTypedSecret);
    QObject::connect(dialog, &PasswordPromptDialog::saveToggled, state, &SiteDetailState::setSavePrompted);
    QObject::connect(dialog, &QDialog::finished, q, [this](int result) {
        // Gone from here on, though deleted later: the next request opens a fresh one.
        passwordPrompt = nullptr;
        if (result == QDialog::Accepted)
            controller->connectWithTypedSecret();
        else
            controller->cancelPrompt();
    });
    dialog->open();
}

// Unlike the other present methods, this one replaces an open box, because a new alert carries a
// different message.
void SiteDetailView::Private::presentSecretAlert()
{
    if (secretAlertBox) {
        // Cut before closing, so that the old box's finish handler does not run in the middle of
        // the replacement.
        secretAlertBox->disconnect(q);
        secretAlertBox->close();
    }
    const std::optional<SecretSaveAlert> &alert = state->secretAlert();
    if (!alert)
        return;
    secretAlertBox = SiteDialogs::alert(alert->title, alert->message, QStringLiteral("secretNotSavedAlert"), q);
    // Copied, since alert refers to the state's own field, which may hold another value by the
    // time the box closes.
    const QUuid id = alert->id;
    // Clears the state only if it still holds the alert this box showed. If alert B has replaced
    // A, the end of A's box leaves B in place.
    QObject::connect(secretAlertBox, &QMessageBox::finished, q, [this, id] {
        if (state->secretAlert() && state->secretAlert()->id == id)
            state->setSecretAlert(std::nullopt);
    });
    secretAlertBox->open();
}

void SiteDetailView::Private::presentDisconnect(bool shown)
{
    if (!shown) {
        if (disconnectBox)
            disconnectBox->close();
        return;
    }
    if (disconnectBox)
        return;
    disconnectBox = SiteDialogs::confirmation(controller->disconnectConfirmation(),
                                              QStringLiteral("disconnectConfirmation"), q);
    QMessageBox *box = disconnectBox;
    // Custom buttons give a message box no plain accepted or rejected result, so the role of the
    // clicked button decides. The destructive one means yes; Cancel, Escape or a close from code
    // means no.
    QObject::connect(box, &QMessageBox::finished, q, [this, box] {
        // Nulled first: disconnecting can change the queue, whose handler would otherwise update
        // this finished box, and clearing the flag below calls presentDisconnect again, which then
        // finds nothing to close.
        disconnectBox = nullptr;
        if (box->buttonRole(box->clickedButton()) == QMessageBox::DestructiveRole)
            controller->disconnectConfirmed();
        state->setConfirmingDisconnect(false);
    });
    box->open();
}

// Driven by the list of files instead of a flag: a non-empty list asks, an empty one closes the
// question.
void SiteDetailView::Private::presentOverwrite()
{
    if (state->overwriteCandidates().isEmpty()) {
        if (overwriteBox)
            overwriteBox->close();
        return;
    }
    // If the files change while the question is open, from two to one for example, the open box
    // gets the new wording and no second box appears.
    if (overwriteBox) {
        SiteDialogs::update(overwriteBox, controller->overwriteConfirmation());
        return;
    }
    overwriteBox = SiteDialogs::confirmation(controller->overwriteConfirmation(),
                                             QStringLiteral("overwriteConfirmation"), q);
    QMessageBox *box = overwriteBox;
    QObject::connect(box, &QMessageBox::finished, q, [this, box] {
        // Forgotten before the controller acts, so an emptied or refilled list is not applied to a
        // box that has already been answered.
        overwriteBox = nullptr;
        if (box->buttonRole(box->clickedButton()) == QMessageBox::DestructiveRole)
            controller->replaceOverwrite();
        else
            controller->cancelOverwrite();
    });
    box->open();
}

// Same pattern as presentOverwrite, with the pending entry as the request: a different entry
// rewords the open box, and no entry closes it.
void SiteDetailView::Private::presentDelete()
{
    if (!state->pendingDelete()) {
        if (deleteBox)
            deleteBox->close();
        return;
    }
    if (deleteBox) {
        SiteDialogs::update(deleteBox, controller->deleteConfirmation());
        return;
    }
    deleteBox = SiteDialogs::confirmation(controller->deleteConfirmation(), QStringLiteral("deleteConfirmation"), q);
    QMessageBox *box = deleteBox;
    QObject::connect(box, &QMessageBox::finished, q, [this, box] {
        // Released before the answer is passed on, so that a new delete request raised by it gets
        // a box of its own.
        deleteBox = nullptr;
        if (box->buttonRole(box->clickedButton()) == QMessageBox::DestructiveRole)
            controller->confirmDelete();
        else
            controller->cancelDelete();
    });
    box->open();
}

void SiteDetailView::Private::presentNewFolder(bool shown)
{
    if (!shown) {
        if (folderPrompt)
            folderPrompt->close();
        return;
    }
    if (folderPrompt)
        return;
    // The name in the state is read here, once; later edits flow from the prompt to the state and
    // not back.
    folderPrompt = new NamePromptDialog(QStringLiteral("New Folder"), QStringLiteral("Create"),
                                        state->newFolderName(), q);
    NamePromptDialog *dialog = folderPrompt;
    dialog->setObjectName(QStringLiteral("newFolderPrompt"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // No folder without a name.
    dialog->setRequiresText(true);
    QObject::connect(dialog, &NamePromptDialog::textChanged, state, &SiteDetailState::setNewFolderName);
    QObject::connect(dialog, &QDialog::finished, q, [this](int result) {
        // Released first, so that createFolder or cancelNewFolder may clear the flag without
        // closing this prompt a second time.
        folderPrompt = nullptr;
        if (result == QDialog::Accepted)
            controller->createFolder();
        else
            controller->cancelNewFolder();
    });
    dialog->open();
}

// Opens when the state has an entry to rename. The prompt handles just the text; the entry itself
// stays in the state until the controller is done with it.
void SiteDetailView::Private::presentRename()
{
    if (!state->renaming()) {
        if (renamePrompt)
            renamePrompt->close();
        return;
    }
    if (renamePrompt)
        return;
    // Takes its first text from renameText, which therefore has to be set before the entry whose
    // change signal leads here.
    renamePrompt = new NamePromptDialog(QStringLiteral("Rename"), QStringLiteral("Rename"), state->renameText(), q);
    NamePromptDialog *dialog = renamePrompt;
    dialog->setObjectName(QStringLiteral("renamePrompt"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &NamePromptDialog::textChanged, state, &SiteDetailState::setRenameText);
    QObject::connect(dialog, &QDialog::finished, q, [this](int result) {
        renamePrompt = nullptr;
        if (result == QDialog::Accepted)
            controller->confirmRename();
        else
            controller->cancelRename();
    });
    dialog->open();
}

void SiteDetailView::Private::presentTransfers(bool shown)
{
    if (!shown) {
        if (transfersSheet)
            transfersSheet->close();
        return;
    }
    if (transfersSheet)
        return;
    // The sheet is given the queue of this moment and is not moved to another one, which is why
    // bindSession closes it when the session changes.
    transfersSheet = new TransfersView(controller->queue(), q);
    QDialog *sheet = transfersSheet;
    sheet->setObjectName(QStringLiteral("transfersSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // Closing the sheet only hides it: the transfers go on.
    QObject::connect(sheet, &QDialog::finished, q, [this] {
        transfersSheet = nullptr;
        // Resets the flag however the sheet was closed. If it stayed true, the next click on
        // Transfers would change nothing and open nothing.
        state->setShowingTransfers(false);
    });
    sheet->open();
}

void SiteDetailView::Private::presentTrust(bool shown)
{
    if (!shown) {
        if (trustBox)
            trustBox->close();
        return;
    }
    if (trustBox)
        return;
    const SiteDetailController::Confirmation confirmation = controller->trustConfirmation();
    // An empty title means that the controller has nothing to ask about. The request is cancelled
    // instead of showing a blank box.
    if (confirmation.title.isEmpty()) {
        controller->cancelTrust();
        return;
    }
    trustBox = SiteDialogs::confirmation(confirmation, QStringLiteral("trustConfirmation"), q);
    QMessageBox *box = trustBox;
    // The fingerprint comes from the refused connection, so the box is fitted to it only when such
    // a failure is on record.
    if (const auto &refusal = controller->browser()->connectFailure())
        SiteDialogs::fitWord(box, refusal->presentedHostKey().fingerprint);
    QObject::connect(box, &QMessageBox::finished, q, [this, box] {
        // Cleared before either answer, since both may change the confirmingTrust flag and so call
        // this method again.
        trustBox = nullptr;
        if (box->buttonRole(box->clickedButton()) == QMessageBox::DestructiveRole)
            controller->trustConfirmed();
        else
            controller->cancelTrust();
    });
    box->open();
}

void SiteDetailView::Private::presentTrustFailure()
{
    const std::optional<QString> &failure = state->trustFailure();
    if (!failure) {
        if (trustFailureBox)
            trustFailureBox->close();
        return;
    }
    if (trustFailureBox)
        return;
    // The reason is read from the state at this point, before the finish handler below can empty
    // it.
    trustFailureBox = SiteDialogs::notice(QStringLiteral("Couldn't Trust the New Key"), *failure,
                                          QStringLiteral("trustFailure"), q);
    QMessageBox *box = trustFailureBox;
    QObject::connect(box, &QMessageBox::finished, q, [this] {
        trustFailureBox = nullptr;
        // Emptying the value emits the change signal and calls this method again, which finds no
        // box and returns. It also lets the same reason be shown again later, as an equal value
        // would not be announced.
        state->setTrustFailure(std::nullopt);
    });
    box->open();
}

void SiteDetailView::Private::presentIdentityNotice()
{
    const std::optional<QString> &reason = state->identityNotice();
    if (!reason) {
        if (identityNoticeBox)
            identityNoticeBox->close();
        return;
    }
    if (identityNoticeBox)
        return;
    // The state holds just the reason; the controller builds title and message around it.
    const SiteDetailController::Confirmation notice = SiteDetailController::identityNotice(*reason);
    identityNoticeBox = SiteDialogs::notice(notice.title, notice.message, QStringLiteral("identityNotice"), q);
    QMessageBox *box = identityNoticeBox;
    QObject::connect(box, &QMessageBox::finished, q, [this] {
        identityNoticeBox = nullptr;
        // Ends the request on any way of closing, as there is no answer to pass on.
        state->setIdentityNotice(std::nullopt);
    });
    box->open();
}

void SiteDetailView::Private::presentImporter(bool shown)
{
    // There is nothing to close here: the picker ends by itself, and its callback is what clears
    // the flag.
    if (!shown)
        return;
    // The picker may be a replacement that answers late, after the pane is gone. The weak pointer
    // turns such an answer into a no-op.
    const QPointer<SiteDetailView> view(q);
    picker(q, [view](QList<QUrl> urls) {
        if (!view)
            return;
        // Cleared for a cancel as well, and before the files are passed on, so Upload can open a
        // new picker whatever receiveFiles goes on to ask.
        view->d->state->setShowingImporter(false);
        if (!urls.isEmpty())
            view->d->controller->receiveFiles(urls);
    });
}

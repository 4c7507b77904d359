/*
 * Lays out the remote file pane as one column: path crumbs, an error row, a sliding banner, a sort
 * header and a stack of pages, and keeps all of it in step with a RemoteBrowser and a shared
 * SiteDetailState. setSession swaps the browser, reconnects its signals and runs the refresh
 * functions; afterwards the signals rerun the refreshes they affect, which read the current state
 * afresh. User input goes the other way: crumbs, column titles and the up request call the
 * browser, row clicks and menus go to FileActions, and dropped URLs leave through filesDropped.
 * The view may have no browser, as it does at the end of its own constructor, so the refresh
 * functions must cope with a null one.
 */
#include "Ferrolink/SiteWindow/RemoteListingView.h"

#include "Ferrolink/SiteWindow/FileActions.h"
#include "Ferrolink/SiteWindow/RemoteListingDelegate.h"
#include "Ferrolink/SiteWindow/RemoteListingList.h"
#include "Ferrolink/SiteWindow/RemoteListingModel.h"
#include "Ferrolink/SiteWindow/RemoteListingPresentation.h"
#include "Ferrolink/SiteWindow/SiteDetailState.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/TransferQueue.h"
#include "OrvoUIKit/KitPalette.h"
#include "OrvoUIKit/KitText.h"
#include "OrvoUIKit/SymbolIcon.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDragEnterEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QtMath>

namespace P = RemoteListingPresentation;

namespace {

// A row drawn on a translucent tint of a colour, so it reads on light and dark windows.
class TintedRow : public QWidget {
public:
    TintedRow(const QColor &tint, QWidget *parent) : QWidget(parent), m_tint(tint) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // Only the tint is painted, so its alpha blends with whatever the parent has drawn below.
        painter.fillRect(rect(), m_tint);
    }

private:
    QColor m_tint;
};

// A label that shows a shortened form of its text; the whole text stays in the tooltip and the
// accessible name and description, as plain text.
class ShortenedLabel : public QLabel {
public:
    explicit ShortenedLabel(QWidget *parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }
    void setFullText(const QString &text)
    {
        // The whole text is kept, so that a label that grows again is shortened from the original
        // and not from an already shortened text.
        m_full = text;
        setAccessibleName(text);
        KitText::setToolTip(this, text);
        updateShortened();
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        updateShortened();
    }
    // What the full text shows as at the current size.
    virtual QString shortened(const QString &full) const = 0;

private:
    void updateShortened() { setText(shortened(m_full)); }
    QString m_full;
};

// One line of text, shortened in the middle to fit.
class MiddleElidedLabel : public ShortenedLabel {
public:
    using ShortenedLabel::ShortenedLabel;

protected:
    // QLabel would ask for the width of its current text as a minimum and so keep the row from
    // shrinking. With 40 pixels the layout can squeeze the label, and the resize then elides the
    // text again.
    QSize minimumSizeHint() const override { return QSize(40, QLabel::minimumSizeHint().height()); }
    QString shortened(const QString &full) const override
    {
        return fontMetrics().elidedText(KitText::oneLine(full), Qt::ElideMiddle, width());
    }
};

// At most two lines, the second ending with an ellipsis when the text needs more.
class TwoLineLabel : public ShortenedLabel {
public:
    explicit TwoLineLabel(QWidget *parent) : ShortenedLabel(parent)
    {
        // The label holds its shortened text, so its own width hint would depend on the last
        // shortening. Ignoring the hint lets the row set the width and the text follow it.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }

protected:
    QString shortened(const QString &full) const override
    {
        const int width = contentsRect().width();
        // Before the first layout there may be no width to measure against; the full text stands
        // in until a resize brings one.
        return width > 0 ? KitText::elidedLines(full, font(), width, 2) : full;
    }
};

// A column title of the header; the current sort column is stronger and carries the mark.
class SortHeaderButton : public QAbstractButton {
public:
    SortHeaderButton(const QString &title, Qt::Alignment alignment, QWidget *parent)
        : QAbstractButton(parent), m_alignment(alignment)
    {
        setText(title);
        setAccessibleName(title);
        setCursor(Qt::PointingHandCursor);
        // Reachable with Tab, while a click leaves the keyboard focus where it was, for example in
        // the file list.
        setFocusPolicy(Qt::TabFocus);
    }

    // Takes the sort state from refreshHeader. A current column whose mark is anything but
    // "chevron.up" is announced as descending, and a column that is not current gets no
    // description. The weight of the font depends on the state, so the size hint has to be
    // announced as changed along with the repaint.
    void setState(bool current, const std::optional<QString> &mark)
    {
        m_current = current;
        m_mark = mark;
        setAccessibleDescription(current ? (mark == QStringLiteral("chevron.up")
                                                ? QStringLiteral("Sorted ascending")
                                                : QStringLiteral("Sorted descending"))
                                         : QString());
        updateGeometry();
        update();
    }

    QSize sizeHint() const override
    {
        const QFontMetrics metrics(labelFont());
        // The 16 extra pixels leave room for the mark and its gap: with text 15 high the mark is 7
        // and the gap 3, so 10 are used. They are counted without a mark too, so gaining one does
        // not itself widen the column.
        return QSize(metrics.horizontalAdvance(text()) + 16, metrics.height() + 2);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const QFont font = labelFont();
        const QFontMetrics metrics(font);
        // Half the height of the text, but at least 7 pixels so the mark stays readable in small
        // fonts.
        const int markSide = m_mark ? qMax(7, metrics.height() / 2) : 0;
        const int gap = m_mark ? 3 : 0;
        // Rounded up: an advance cut to whole pixels would elide the title it measured.
        const int advance = qCeil(QFontMetricsF(font).horizontalAdvance(text())) + 1;
        // The mark takes its room first and the title is elided into the rest, down to nothing.
        // With a width of 70, an advance of 41, a mark of 7 and a gap of 3, the limit is 60, so
        // the title keeps its 41.
        const int textWidth = qMax(0, qMin(advance, width() - markSide - gap));
        const int total = textWidth + gap + markSide;
        // Title and mark move as one block. In the example above the block is 51 wide, so a
        // right-aligned title starts at 19 and the mark ends on the button's right edge.
        const int left = (m_alignment & Qt::AlignRight) ? width() - total : 0;
        QColor color = palette().color(QPalette::WindowText);
        if (!m_current)
            color.setAlphaF(0.62f);
        painter.setFont(font);
        painter.setPen(color);
        painter.drawText(QRect(left, 0, textWidth, height()), Qt::AlignLeft | Qt::AlignVCenter,
                         metrics.elidedText(text(), Qt::ElideRight, textWidth));
        if (m_mark) {
            const QIcon icon = SymbolIcon::icon(*m_mark, color);
            icon.paint(&painter, QRect(left + textWidth + gap, (height() - markSide) / 2, markSide, markSide));
        }
        // This paint event draws the whole button, so the focus frame has to be drawn here too.
        // The rectangle is cut by one pixel because a one-pixel pen draws its right and bottom
        // edges just outside the given size.
        if (hasFocus()) {
            painter.setPen(QPen(palette().color(QPalette::Highlight), 1));
            painter.drawRect(rect().adjusted(0, 0, -1, -1));
        }
    }

private:
    // Used for both measuring and painting, so that the width asked for is that of the weight
    // drawn.
    QFont labelFont() const
    {
        QFont font = KitPalette::caption(this);
        font.setWeight(m_current ? QFont::DemiBold : QFont::Normal);
        return font;
    }

    Qt::Alignment m_alignment;
    bool m_current = false;
    // Name of the symbol to draw after the title; without a value neither the mark nor its gap
    // takes room.
    std::optional<QString> m_mark;
};

// The row of crumbs. The chevrons between them are drawn in gaps of the layout, not shown by
// widgets of their own: they are decoration, and assistive technology should not read them.
class CrumbStrip : public QWidget {
public:
    using QWidget::QWidget;

    void clearChevrons() { m_gaps.clear(); }
    void addChevron(QSpacerItem *gap) { m_gaps.append(gap); }
    void setChevron(const QIcon &icon) { m_chevron = icon; }
    int chevronCount() const { return int(m_gaps.size()); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        for (QSpacerItem *gap : std::as_const(m_gaps)) {
            // Read at paint time, since the layout moves the gaps whenever the strip is laid out.
            const QRect box = gap->geometry();
            const int side = qMin(box.width(), box.height());
            // QRect's right edge is one less than x plus width, so the centre of an even box falls
            // short by half a pixel. For a box of 10 at 0 the centre is 4, and 4 - 5 + 1 puts the
            // icon back at 0.
            m_chevron.paint(&painter, QRect(box.center().x() - side / 2 + 1, box.center().y() - side / 2 + 1, side, side));
        }
    }

private:
    // Borrowed pointers: the layout holding the crumbs owns the spacers, so this list must be
    // emptied whenever they are deleted.
    QList<QSpacerItem *> m_gaps;
    QIcon m_chevron;
};

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    line->setObjectName(QStringLiteral("divider"));
    line->setAccessibleName(QStringLiteral("Divider"));
    // A plain frame line is drawn in the foreground role's colour, so this mutes it and lets it
    // follow the palette.
    line->setForegroundRole(QPalette::Mid);
    return line;
}

// Replaces the alpha of the colour instead of scaling it, so an alpha the colour already had is
// lost.
QColor tint(const QColor &color, qreal alpha)
{
    QColor tinted = color;
    tinted.setAlphaF(float(alpha));
    return tinted;
}

} // namespace

// The rows are created from top to bottom because each is appended to the same column. All
// widgets, the delegate and the animations must exist before the closing setSession call, whose
// refreshes use them.
RemoteListingView::RemoteListingView(SiteDetailState &state, QWidget *parent)
    : QWidget(parent)
    , m_state(state)
    , m_actions(std::make_unique<FileActions>(state))
    , m_model(new RemoteListingModel(state, this))
{
    setObjectName(QStringLiteral("remoteListing"));
    setAccessibleName(QStringLiteral("Remote Files"));
    setAcceptDrops(true);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    buildPathBar();
    column->addWidget(m_pathBar);
    m_pathDivider = divider(this);
    column->addWidget(m_pathDivider);

    // Error row.
    m_errorRow = new TintedRow(tint(KitPalette::orange(), 0.12), this);
    m_errorRow->setObjectName(QStringLiteral("errorRow"));
    m_errorRow->setAccessibleName(QStringLiteral("Error"));
    {
        auto *row = new QHBoxLayout(m_errorRow);
        row->setContentsMargins(8, 8, 8, 8);
        row->setSpacing(8);
        m_errorIcon = new QLabel(m_errorRow);
        m_errorIcon->setObjectName(QStringLiteral("errorIcon"));
        m_errorIcon->setAccessibleName(QStringLiteral("Warning"));
        m_errorText = new TwoLineLabel(m_errorRow);
        m_errorText->setObjectName(QStringLiteral("errorText"));
        m_errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto *dismiss = new QPushButton(QStringLiteral("Dismiss"), m_errorRow);
        dismiss->setObjectName(QStringLiteral("dismissErrorButton"));
        dismiss->setAccessibleName(QStringLiteral("Dismiss"));
        dismiss->setFlat(true);
        dismiss->setFont(KitPalette::caption(this));
        dismiss->setCursor(Qt::PointingHandCursor);
        // The row is not hidden here. The error is cleared in the browser, and refreshErrorRow
        // hides the row when lastErrorChanged arrives.
        connect(dismiss, &QPushButton::clicked, this, [this] {
            if (m_browser)
                m_browser->setLastError(std::nullopt);
        });
        row->addWidget(m_errorIcon, 0, Qt::AlignVCenter);
        row->addWidget(m_errorText, 1);
        row->addWidget(dismiss, 0, Qt::AlignVCenter);
    }
    column->addWidget(m_errorRow);
    m_errorDivider = divider(this);
    column->addWidget(m_errorDivider);

    // Banner row.
    m_bannerRow = new TintedRow(tint(KitPalette::green(), 0.12), this);
    m_bannerRow->setObjectName(QStringLiteral("bannerRow"));
    m_bannerRow->setAccessibleName(QStringLiteral("Confirmation"));
    {
        auto *row = new QHBoxLayout(m_bannerRow);
        row->setContentsMargins(8, 8, 8, 8);
        row->setSpacing(8);
        m_bannerIcon = new QLabel(m_bannerRow);
        m_bannerIcon->setObjectName(QStringLiteral("bannerIcon"));
        m_bannerIcon->setAccessibleName(QStringLiteral("Done"));
        auto *text = new MiddleElidedLabel(m_bannerRow);
        text->setObjectName(QStringLiteral("bannerText"));
        text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        m_bannerText = text;
        row->addWidget(m_bannerIcon, 0, Qt::AlignVCenter);
        row->addWidget(m_bannerText, 1);
    }
    column->addWidget(m_bannerRow);
    m_bannerDivider = divider(this);
    column->addWidget(m_bannerDivider);
    // Hidden from the start, so that refreshBannerRow takes the first banner as one that has to
    // slide in.
    m_bannerRow->hide();
    m_bannerDivider->hide();
    m_bannerSlide = new QVariantAnimation(this);
    m_bannerSlide->setDuration(200);
    m_bannerSlide->setEasingCurve(QEasingCurve::OutCubic);
    // The end value doubles as the direction of the slide: refreshBannerRow reads 0 as out or
    // going out, and more than 0 as in or coming in.
    m_bannerSlide->setEndValue(0);
    // The slide works by capping the row's height; the layout gives the freed or taken room to the
    // pages below.
    connect(m_bannerSlide, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { m_bannerRow->setMaximumHeight(value.toInt()); });
    // One animation serves both directions, so the state tells which has ended. Stopping an
    // animation early does not emit finished, so a slide that is turned round does not hide the
    // row here.
    connect(m_bannerSlide, &QVariantAnimation::finished, this, [this] {
        if (!m_state.banner()) {
            m_bannerRow->hide();
            m_bannerDivider->hide();
        }
        // The cap served only the slide. Lifting it lets a row that stays up grow with its
        // contents, and after a slide out the row is already hidden.
        m_bannerRow->setMaximumHeight(QWIDGETSIZE_MAX);
    });

    // buildHeader appends the header to this view's layout itself, so the place of this call puts
    // it below the banner and above its own divider.
    buildHeader();
    m_headerDivider = divider(this);
    column->addWidget(m_headerDivider);

    // Listing area.
    m_pages = new QStackedWidget(this);
    m_pages->setObjectName(QStringLiteral("listingPages"));
    m_pages->setAccessibleName(QStringLiteral("Listing"));

    m_loadingPage = new QWidget(m_pages);
    m_loadingPage->setObjectName(QStringLiteral("loadingPage"));
    m_loadingPage->setAccessibleName(QStringLiteral("Loading"));
    {
        auto *layout = new QVBoxLayout(m_loadingPage);
        auto *spinner = new QProgressBar(m_loadingPage);
        spinner->setObjectName(QStringLiteral("loadingIndicator"));
        spinner->setAccessibleName(QStringLiteral("Loading"));
        // An empty range makes the progress bar a busy indicator, as the length of a listing is
        // not known here.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedWidth(160);
        layout->addStretch();
        layout->addWidget(spinner, 0, Qt::AlignHCenter);
        layout->addStretch();
    }

    m_emptyPage = new QWidget(m_pages);
    m_emptyPage->setObjectName(QStringLiteral("emptyPage"));
    m_emptyPage->setAccessibleName(P::emptyTitle());
    {
        auto *layout = new QVBoxLayout(m_emptyPage);
        layout->setContentsMargins(40, 40, 40, 40);
        layout->setSpacing(8);
        m_emptyIcon = new QLabel(m_emptyPage);
        m_emptyIcon->setObjectName(QStringLiteral("emptyIcon"));
        m_emptyIcon->setAccessibleName(QStringLiteral("Folder"));
        m_emptyIcon->setAlignment(Qt::AlignCenter);
        m_emptyTitle = new QLabel(P::emptyTitle(), m_emptyPage);
        m_emptyTitle->setObjectName(QStringLiteral("emptyTitle"));
        m_emptyTitle->setAccessibleName(P::emptyTitle());
        m_emptyTitle->setAlignment(Qt::AlignCenter);
        QFont titleFont = font();
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.35);
        titleFont.setBold(true);
        m_emptyTitle->setFont(titleFont);
        m_emptyText = KitText::plainLabel(QString(), m_emptyPage);
        m_emptyText->setObjectName(QStringLiteral("emptyDescription"));
        m_emptyText->setAlignment(Qt::AlignCenter);
        m_emptyText->setWordWrap(true);
        layout->addStretch();
        layout->addWidget(m_emptyIcon);
        layout->addWidget(m_emptyTitle);
        layout->addWidget(m_emptyText);
        layout->addStretch();
    }

    // No folder was read: the error row says why, and nothing here claims a folder.
    m_unlistedPage = new QWidget(m_pages);
    m_unlistedPage->setObjectName(QStringLiteral("unlistedPage"));
    m_unlistedPage->setAccessibleName(QStringLiteral("Nothing Listed"));

    m_listPage = new QWidget(m_pages);
    m_listPage->setObjectName(QStringLiteral("listPage"));
    m_listPage->setAccessibleName(QStringLiteral("Files"));
    {
        auto *layout = new QVBoxLayout(m_listPage);
        layout->setContentsMargins(0, 0, 0, 0);
        m_list = new RemoteListingList(m_listPage);
        m_list->setObjectName(QStringLiteral("remoteFileList"));
        m_list->setAccessibleName(QStringLiteral("Files"));
        m_list->setModel(m_model);
        m_delegate = new RemoteListingDelegate(m_list);
        m_list->setItemDelegate(m_delegate);
        layout->addWidget(m_list);
        // A child of the list but in no layout, so it lies over the top rows without pushing them
        // down. Its geometry is therefore set by hand, in refreshPage and in eventFilter.
        auto *bar = new QProgressBar(m_list);
        bar->setObjectName(QStringLiteral("listingProgress"));
        bar->setAccessibleName(QStringLiteral("Loading"));
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setFixedHeight(4);
        bar->hide();
        m_loadingBar = bar;
        // eventFilter uses the bar and the header, so both have to be set before events are
        // watched. The list is watched for its width, the scroll bar for being shown or hidden.
        m_list->installEventFilter(this);
        m_list->verticalScrollBar()->installEventFilter(this);
    }
    m_pages->addWidget(m_loadingPage);
    m_pages->addWidget(m_unlistedPage);
    m_pages->addWidget(m_emptyPage);
    m_pages->addWidget(m_listPage);
    column->addWidget(m_pages, 1);
    // Needs the header buttons, the list and the delegate, so it cannot run before this point.
    refreshColumnWidths();

    connect(m_list, &RemoteListingList::actionMenuRequested, this,
            [this](const RemoteFile &file, const QPoint &global) {
                // The filler keeps its own copy of the file, so the items act on the row that was
                // asked about even if the listing changes while the menu is open.
                m_menus.popUp(this, [this, file](QMenu &menu) {
                    for (const FileActions::Entry &entry : m_actions->actionMenu(file)) {
                        // Separators are dealt with first, because the action is dereferenced
                        // below and so must have a value.
                        if (entry.isSeparator()) {
                            menu.addSeparator();
                            continue;
                        }
                        MenuBridge::addMenuItem(entry.title, [actions = m_actions.get(), file, action = *entry.action] {
                            actions->perform(action, file);
                        }, menu);
                    }
                }, global);
            });
    // Works like the action menu above, with the entries taken from contextMenu and a red trash
    // icon on the destructive ones.
    connect(m_list, &RemoteListingList::contextMenuRequested, this,
            [this](const RemoteFile &file, const QPoint &global) {
                m_menus.popUp(this, [this, file](QMenu &menu) {
                    for (const FileActions::Entry &entry : m_actions->contextMenu(file)) {
                        if (entry.isSeparator()) {
                            menu.addSeparator();
                            continue;
                        }
                        QAction *item = MenuBridge::addMenuItem(entry.title, [actions = m_actions.get(), file, action = *entry.action] {
                            actions->perform(action, file);
                        }, menu);
                        if (entry.destructive)
                            item->setIcon(SymbolIcon::icon(QStringLiteral("trash"), KitPalette::red()));
                    }
                }, global);
            });
    connect(m_list, &RemoteListingList::rowClicked, this,
            [this](const RemoteFile &file) { m_actions->clickRow(file); });
    // Going up needs a connected browser that has a parent folder to go to; otherwise the request
    // is dropped without a message.
    connect(m_list, &RemoteListingList::upRequested, this, [this] {
        if (m_browser && m_browser->isConnected() && m_browser->canGoUp())
            m_browser->goUp();
    });

    // Banner and flash belong to the shared state and not to a browser, so they are connected once
    // here and stay connected when the session changes.
    connect(&m_state, &SiteDetailState::bannerChanged, this, &RemoteListingView::refreshBannerRow);
    // The highlight comes in over 0.06 s and fades over 0.28 s once the flash ends.
    m_flashIn = new QVariantAnimation(this);
    m_flashIn->setDuration(60);
    m_flashIn->setEasingCurve(QEasingCurve::InQuad);
    m_flashIn->setStartValue(0.0);
    m_flashIn->setEndValue(1.0);
    // The delegate only stores the strength; the rows show it once the viewport repaints.
    connect(m_flashIn, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_delegate->setFlashStrength(value.toReal());
        m_list->viewport()->update();
    });
    m_flashOut = new QVariantAnimation(this);
    m_flashOut->setDuration(280);
    m_flashOut->setEasingCurve(QEasingCurve::OutQuad);
    m_flashOut->setStartValue(1.0);
    m_flashOut->setEndValue(0.0);
    // By the time the fade runs, the state no longer names a flashing row, so the ID kept in
    // m_lastFlashing says which one to fade.
    connect(m_flashOut, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_delegate->setFading(m_lastFlashing.value_or(QString()), value.toReal());
        m_list->viewport()->update();
    });
    // Clears the faded row after a full run. A fade that is stopped early emits no finished
    // signal, so animateFlash clears it there itself.
    connect(m_flashOut, &QVariantAnimation::finished, this, [this] { m_delegate->setFading({}, 0); });
    connect(&m_state, &SiteDetailState::flashingIDChanged, this, &RemoteListingView::animateFlash);

    refreshIcons();
    // Brings the pane into its state without a session: no path bar, header or error, and no
    // drops, which undoes the setAcceptDrops above.
    setSession(TransferSite(), nullptr, nullptr);
}

// The browser is shared and may outlive this view. Its signals are cut before the members are
// destroyed, as QObject's own disconnecting would come only after that.
RemoteListingView::~RemoteListingView()
{
    for (const auto &connection : std::as_const(m_browserConnections))
        disconnect(connection);
}

// Makes the empty frame of the path bar; refreshPathBar fills m_crumbs each time the path changes.
void RemoteListingView::buildPathBar()
{
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("pathBar"));
    scroll->setAccessibleName(QStringLiteral("Path"));
    scroll->setFrameShape(QFrame::NoFrame);
    // There are no scroll bars to show that a long path is cut off, so refreshPathBar scrolls to
    // its end.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    // The crumbs take the focus; the area around them is no stop of its own.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto *content = new CrumbStrip(scroll);
    content->setObjectName(QStringLiteral("pathBarContent"));
    content->setAccessibleName(QStringLiteral("Path"));
    m_crumbs = new QHBoxLayout(content);
    m_crumbs->setContentsMargins(12, 6, 12, 6);
    m_crumbs->setSpacing(2);
    scroll->setWidget(content);
    // Has to follow setWidget, which turns on background filling for the widget it is given. With
    // both fills off, the window shows through the bar.
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    m_pathBar = scroll;
}

void RemoteListingView::buildHeader()
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("listingHeader"));
    header->setAccessibleName(QStringLiteral("Sort"));
    header->setAutoFillBackground(true);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(P::rowInsetHorizontal, 5, P::rowInsetHorizontal, 5);
    row->setSpacing(0);
    // Only titles, fields and widths are used here, so the sort passed in does not matter;
    // refreshHeader sets the real one. It relies on the buttons being in the order that P::header
    // returns.
    for (const P::HeaderColumn &column : P::header(SortField::Name, true)) {
        // A column width of zero marks the one that stretches: it is aligned left and takes the
        // spare room, while columns with a width are aligned right and stay fixed.
        auto *button = new SortHeaderButton(column.title, column.width ? Qt::AlignRight : Qt::AlignLeft, header);
        // refreshColumnWidths finds the size and date buttons by these names, so a change to the
        // prefix or to the raw values has to be made there as well.
        button->setObjectName(QStringLiteral("sortBy") + SortFields::rawValue(column.field));
        if (column.width)
            button->setFixedWidth(column.width); // until refreshColumnWidths knows the font
        else
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        const SortField field = column.field;
        // The click only asks the browser to sort. The title's weight and mark change when the
        // browser's sort signals reach refreshHeader.
        connect(button, &QAbstractButton::clicked, this, [this, field] {
            if (m_browser)
                m_browser->applySort(field);
        });
        row->addWidget(button, column.width ? 0 : 1);
        m_headerButtons.append(button);
    }
    layout()->addWidget(header);
    m_header = header;
}

// Replaces the session; a null browser empties the pane. The old connections are cut before the
// old browser is released, so none of its signals arrive halfway through. Actions and model get
// the new browser before the refreshes, because refreshPage counts the model's rows.
void RemoteListingView::setSession(const TransferSite &site, std::shared_ptr<RemoteBrowser> browser,
                                   std::shared_ptr<TransferQueue> queue)
{
    for (const auto &connection : std::as_const(m_browserConnections))
        disconnect(connection);
    m_browserConnections.clear();
    m_site = site;
    m_browser = std::move(browser);
    m_queue = std::move(queue);
    m_actions->setSession(m_site, m_browser, m_queue);
    m_model->setBrowser(m_browser);
    connectBrowser();
    refreshPathBar();
    refreshPathBarShown();
    refreshErrorRow();
    refreshBannerRow();
    refreshHeader();
    refreshPage();
}

// Only the actions need the new site; none of the refreshes read it, so nothing on screen has to
// be rebuilt and the browser stays connected.
void RemoteListingView::setSite(const TransferSite &site)
{
    m_site = site;
    m_actions->setSession(m_site, m_browser, m_queue);
}

// Follows the flashing ID of the state. A new ID ends a running fade at once and starts the
// highlight from zero; a cleared ID fades the last row out. If the ID goes from A straight to B, A
// gets no fade of its own.
void RemoteListingView::animateFlash()
{
    const auto flashing = m_state.flashingID();
    if (flashing) {
        m_flashOut->stop();
        m_delegate->setFading({}, 0);
        m_lastFlashing = flashing;
        m_flashIn->start();
    } else if (m_lastFlashing) {
        m_flashIn->stop();
        m_flashOut->start();
    }
    m_list->viewport()->update();
}

void RemoteListingView::setMenuRunner(MenuBridge::Runner runner)
{
    m_menus.setRunner(std::move(runner));
}

// Moves the focus to the rows, at once if the list is up. While a listing loads, the wish is kept
// in m_focusFilesWhenShown for refreshPage to fulfil; on the other pages it is dropped.
void RemoteListingView::focusFiles()
{
    if (m_pages->currentWidget() == m_listPage) {
        m_focusFilesWhenShown = false;
        m_list->setFocus(Qt::OtherFocusReason);
        return;
    }
    // Loading: the page says so until the rows come. An empty folder has no rows to go to.
    m_focusFilesWhenShown = m_pages->currentWidget() == m_loadingPage;
    // Parking the focus on the page keeps it inside m_pages, which is how refreshPage later tells
    // that the user has not moved it elsewhere.
    m_pages->currentWidget()->setFocus(Qt::OtherFocusReason);
}

// Keeps the handle of each connection, so that setSession and the destructor can cut exactly
// these.
void RemoteListingView::connectBrowser()
{
    if (!m_browser)
        return;
    RemoteBrowser *browser = m_browser.get();
    // One reload may fire several of these signals. refreshPage works from the browser's current
    // state, so repeated calls end on the page that fits the latest one. A change of path reaches
    // it too, because the text for an empty folder names the path.
    m_browserConnections
        << connect(browser, &RemoteBrowser::currentPathChanged, this, [this] {
               refreshPathBar();
               refreshPage();
           })
        << connect(browser, &RemoteBrowser::listedAtChanged, this, [this] {
               refreshPathBarShown();
               refreshPage();
           })
        << connect(browser, &RemoteBrowser::lastErrorChanged, this, &RemoteListingView::refreshErrorRow)
        << connect(browser, &RemoteBrowser::isLoadingChanged, this, &RemoteListingView::refreshPage)
        << connect(browser, &RemoteBrowser::entriesChanged, this, &RemoteListingView::refreshPage)
        << connect(browser, &RemoteBrowser::visibleEntriesChanged, this, &RemoteListingView::refreshPage)
        << connect(browser, &RemoteBrowser::sortFieldChanged, this, &RemoteListingView::refreshHeader)
        << connect(browser, &RemoteBrowser::sortAscendingChanged, this, &RemoteListingView::refreshHeader);
}

// Rebuilds all crumbs from the browser's path, or from the root without a browser. It also runs on
// palette and font changes, because colours and chevron sizes are fixed when the crumbs are made.
void RemoteListingView::refreshPathBar()
{
    while (QLayoutItem *item = m_crumbs->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto crumbs = P::crumbs(m_browser ? m_browser->breadcrumb()
                                            : RemotePath::breadcrumb(RemotePath::root()));
    QWidget *content = static_cast<QScrollArea *>(m_pathBar)->widget();
    auto *strip = static_cast<CrumbStrip *>(content);
    const QColor text = palette().color(QPalette::WindowText);
    const QColor tertiary = tint(text, 0.45);
    // The spacers these pointers refer to were deleted with the old crumbs, so the list has to be
    // cleared before the strip can paint again.
    strip->clearChevrons();
    strip->setChevron(SymbolIcon::icon(QStringLiteral("chevron.right"), tertiary));
    const QColor secondary = KitPalette::secondary(this);
    int position = 0;
    for (const P::Crumb &crumb : crumbs) {
        if (crumb.hasChevron) {
            // A little smaller than the caption text, but at least 8: text 15 high gives 11, and
            // text 10 high gives 8 instead of 6.
            const int side = qMax(8, QFontMetrics(KitPalette::caption2(this)).height() - 4);
            auto *gap = new QSpacerItem(side, side, QSizePolicy::Fixed, QSizePolicy::Fixed);
            m_crumbs->addItem(gap);
            strip->addChevron(gap);
        }
        auto *button = new QToolButton(content);
        // Counts crumbs and not gaps, so the names run crumb0, crumb1 and on without holes.
        button->setObjectName(QStringLiteral("crumb%1").arg(position++));
        KitText::setButtonText(button, crumb.title);
        button->setAutoRaise(true);
        button->setCursor(Qt::PointingHandCursor);
        QPalette colours = button->palette();
        colours.setColor(QPalette::ButtonText, crumb.isCurrent ? text : secondary);
        button->setPalette(colours);
        // Copied because the lambda outlives the local list of crumbs.
        const QString path = crumb.path;
        connect(button, &QToolButton::clicked, this, [this, path] {
            if (m_browser)
                m_browser->navigate(path, true);
        });
        m_crumbs->addWidget(button, 0, Qt::AlignVCenter);
        // Shown now, so that the bar's height below counts it.
        button->show();
    }
    // Takes the spare width, so that a short path stays at the left.
    m_crumbs->addStretch(1);
    strip->update();
    // As tall as the crumbs: a scroll area would otherwise ask for room of its own.
    m_crumbs->invalidate();
    // The hint includes the layout's margins of 6 above and below, so crumbs 22 high make a bar of
    // 34. The invalidate call drops a cached hint that could still describe the old crumbs.
    m_pathBar->setFixedHeight(m_crumbs->sizeHint().height());
    // Keep the current folder in sight when the path is long.
    QTimer::singleShot(0, m_pathBar, [bar = static_cast<QScrollArea *>(m_pathBar)] {
        // Put off until the event loop runs again, as the scroll range does not yet cover the new
        // crumbs when they are added. The bar is the timer's context, so the call is dropped if
        // the bar is gone.
        bar->horizontalScrollBar()->setValue(bar->horizontalScrollBar()->maximum());
    });
}

// Switches path bar, header, their dividers and drops together, on the same listedAt test that
// refreshPage passes on to choose its page.
void RemoteListingView::refreshPathBarShown()
{
    // The path names a folder only once one was read there; until then there is nothing to sort,
    // and nowhere to drop files.
    const bool listed = m_browser && m_browser->listedAt().has_value();
    m_pathBar->setVisible(listed);
    m_pathDivider->setVisible(listed);
    m_header->setVisible(listed);
    m_headerDivider->setVisible(listed);
    setAcceptDrops(listed);
}

void RemoteListingView::refreshErrorRow()
{
    const auto error = m_browser ? m_browser->lastError() : std::nullopt;
    // Without an error the text is emptied as well, so the hidden row does not keep an old
    // message.
    static_cast<TwoLineLabel *>(m_errorText)->setFullText(error.value_or(QString()));
    m_errorRow->setVisible(error.has_value());
    m_errorDivider->setVisible(error.has_value());
}

// Compares the wanted state of the banner with where the row is or is heading, and starts a slide
// only if they differ. The text is set before that test, so a new banner replaces a visible one
// without moving the row. When the banner is cleared the old text is left in place, so the row
// does not go blank while it slides out.
void RemoteListingView::refreshBannerRow()
{
    const auto banner = m_state.banner();
    if (banner)
        static_cast<MiddleElidedLabel *>(m_bannerText)->setFullText(*banner);
    // The row slides in from the top edge and back out; a new text while it shows just
    // replaces the old one.
    const bool shown = m_bannerRow->isVisibleTo(this) && m_bannerSlide->endValue().toInt() > 0;
    // During a slide out the end value is 0, so the row counts as not shown and a banner arriving
    // then slides in again from the top.
    if (banner.has_value() == shown)
        return;
    // The children of a row never shown yet do not count in its size hint.
    const int full = qMax(m_bannerRow->sizeHint().height(),
                          qMax(m_bannerText->fontMetrics().height(), m_bannerIcon->sizeHint().height()) + 16);
    // Stopped before its values change. This emits no finished signal, so the row is not hidden by
    // a slide that was cut short.
    m_bannerSlide->stop();
    if (banner) {
        // Capped before it is shown; otherwise the row could appear at full height for a moment
        // and then jump back to slide in.
        m_bannerRow->setMaximumHeight(0);
        m_bannerRow->show();
        m_bannerDivider->show();
        m_bannerSlide->setStartValue(0);
        // The 16 added in full are the row's margins of 8 above and below: text 15 high and an
        // icon of 17 give 33, unless the row's own hint is larger.
        m_bannerSlide->setEndValue(full);
    } else {
        // Starts from the present height, so a banner cleared while still sliding in, say at 20 of
        // 33, goes from 20 to 0 without a jump.
        m_bannerSlide->setStartValue(qMin(m_bannerRow->height(), full));
        m_bannerSlide->setEndValue(0);
    }
    m_bannerSlide->start();
}

// Pairs columns and buttons by index, and stops at the shorter list. Without a browser the header
// shows the name column as sorted ascending.
void RemoteListingView::refreshHeader()
{
    const SortField field = m_browser ? m_browser->sortField() : SortField::Name;
    const bool ascending = m_browser ? m_browser->sortAscending() : true;
    const auto columns = P::header(field, ascending);
    for (int i = 0; i < columns.size() && i < m_headerButtons.size(); ++i)
        static_cast<SortHeaderButton *>(m_headerButtons.at(i))->setState(columns.at(i).isCurrent, columns.at(i).markSymbol);
}

// Gathers the facts about the listing, lets P::page choose among the four pages and shows the
// result. It also settles a focus wish left by focusFiles: loading keeps it, and the other pages
// use it up or drop it.
void RemoteListingView::refreshPage()
{
    const bool loading = m_browser && m_browser->isLoading();
    const bool hasEntries = m_browser && !m_browser->entries().isEmpty();
    // Counted in the model and not in the browser, because entries can exist without any being
    // visible. The empty page is told which case it is through hasEntries.
    const bool hasVisible = m_model->rowCount() > 0;
    const bool listed = m_browser && m_browser->listedAt().has_value();
    const P::Page page = P::page(listed, loading, hasEntries, hasVisible);
    switch (page) {
    case P::Page::Loading:
        m_pages->setCurrentWidget(m_loadingPage);
        break;
    case P::Page::Unlisted:
        m_focusFilesWhenShown = false;
        m_pages->setCurrentWidget(m_unlistedPage);
        break;
    case P::Page::List: {
        m_pages->setCurrentWidget(m_listPage);
        // Still waited for, unless the user took the focus elsewhere meanwhile.
        QWidget *focus = QApplication::focusWidget();
        // The wish is honoured if nothing has the focus or if it is still within the pages.
        // isAncestorOf does not count the widget itself, hence the separate test for m_pages.
        if (m_focusFilesWhenShown && (!focus || m_pages->isAncestorOf(focus) || focus == m_pages))
            m_list->setFocus(Qt::OtherFocusReason);
        m_focusFilesWhenShown = false;
        break;
    }
    case P::Page::Empty:
        m_focusFilesWhenShown = false;
        m_emptyText->setText(P::emptyDescription(hasEntries, m_browser ? m_browser->currentPath()
                                                                       : RemotePath::root()));
        m_emptyText->setAccessibleName(m_emptyText->text());
        m_pages->setCurrentWidget(m_emptyPage);
        break;
    }
    m_loadingBar->setVisible(P::showsLoadingBar(loading, page));
    // Set here too, as the event filter corrects the width only when the list is resized.
    m_loadingBar->setGeometry(0, 0, m_list->width(), m_loadingBar->height());
    // The bar shares its parent with the list's viewport, which would cover it if it were higher
    // in the stack.
    m_loadingBar->raise();
}

// Pixmaps do not follow the palette or the font, so the icons have to be drawn again when either
// changes; changeEvent calls this for that reason.
void RemoteListingView::refreshIcons()
{
    const int side = QFontMetrics(font()).height();
    // The pixmaps are made at the screen's pixel ratio, so they stay sharp on high-density
    // displays.
    const qreal ratio = devicePixelRatioF();
    m_errorIcon->setPixmap(SymbolIcon::icon(QStringLiteral("exclamationmark.triangle.fill"), KitPalette::orange())
                               .pixmap(QSize(side, side), ratio));
    m_bannerIcon->setPixmap(SymbolIcon::icon(QStringLiteral("checkmark.circle.fill"), KitPalette::green())
                                .pixmap(QSize(side, side), ratio));
    m_emptyIcon->setPixmap(SymbolIcon::icon(QStringLiteral("folder"), KitPalette::secondary(this))
                               .pixmap(QSize(48, 48), ratio));
    m_emptyText->setForegroundRole(QPalette::PlaceholderText);
    {
        QWidget *header = m_header;
        QPalette colours = header->palette();
        QColor quaternary = palette().color(QPalette::WindowText);
        quaternary.setAlphaF(0.06f);
        const QColor window = palette().color(QPalette::Window);
        // Blended by hand: the header fills its background opaquely.
        const auto mix = [&](int a, int b) { return int(a + (b - a) * quaternary.alphaF()); };
        // Each channel moves 6 percent of the way from the window colour to the text colour, cut
        // to whole numbers: a white window with black text gives 255 - 15.3, so 239.
        colours.setColor(QPalette::Window, QColor(mix(window.red(), quaternary.red()),
                                                  mix(window.green(), quaternary.green()),
                                                  mix(window.blue(), quaternary.blue())));
        header->setPalette(colours);
    }
}

void RemoteListingView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // refreshIcons sets the palette of the header and not of this view, so handling a palette
    // change does not set off another one here.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) {
        refreshIcons();
        refreshPathBar();
    }
    // A locale change needs new column widths but no new icons or crumbs, so it is tested apart
    // from the palette.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LocaleChange)
        refreshColumnWidths();
}

// Works in two passes: the first finds the widest need of each fixed column, the second applies
// it. If the rows need 62 for sizes and the title 48 plus its 16, both get 64.
void RemoteListingView::refreshColumnWidths()
{
    // As wide as the rows' texts need at this font, and as the header's titles need.
    const QFontMetrics caption(P::captionFont(m_list->font()));
    int size = P::sizeColumnWidth(caption);
    int date = P::dateColumnWidth(caption);
    for (QAbstractButton *button : std::as_const(m_headerButtons)) {
        if (button->objectName() == QLatin1String("sortBysize"))
            size = qMax(size, button->sizeHint().width());
        else if (button->objectName() == QLatin1String("sortBymodified"))
            date = qMax(date, button->sizeHint().width());
    }
    for (QAbstractButton *button : std::as_const(m_headerButtons)) {
        if (button->objectName() == QLatin1String("sortBysize"))
            button->setFixedWidth(size);
        else if (button->objectName() == QLatin1String("sortBymodified"))
            button->setFixedWidth(date);
    }
    // The delegate gets the very widths the header uses, which keeps the titles over their
    // columns. The rows are then laid out again, as they were placed with the old widths.
    m_delegate->setColumnWidths(size, date);
    m_list->doItemsLayout();
    m_list->viewport()->update();
}

// Only watches: each event is passed on to the base class, so the list and its scroll bar still
// handle it themselves.
bool RemoteListingView::eventFilter(QObject *watched, QEvent *event)
{
    const auto type = event->type();
    if (watched == m_list && type == QEvent::Resize)
        m_loadingBar->setGeometry(0, 0, m_list->width(), m_loadingBar->height());
    if (watched == m_list->verticalScrollBar() && (type == QEvent::Show || type == QEvent::Hide)) {
        // The header's columns stay over the rows' columns beside the scroll bar.
        const int bar = type == QEvent::Show ? m_list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_list) : 0;
        // With a scroll bar 14 wide the right margin grows by 14, and it falls back when the bar
        // hides. The event type decides, because the filter runs before the scroll bar has handled
        // the event.
        m_header->layout()->setContentsMargins(P::rowInsetHorizontal, 5, P::rowInsetHorizontal + bar, 5);
    }
    return QWidget::eventFilter(watched, event);
}

// Drags without URLs are not accepted, so the drop highlight is not switched on for them.
void RemoteListingView::dragEnterEvent(QDragEnterEvent *event)
{
    if (!event->mimeData()->hasUrls())
        return;
    event->acceptProposedAction();
    m_state.setDropTargeted(true);
}

void RemoteListingView::dragMoveEvent(QDragMoveEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void RemoteListingView::dragLeaveEvent(QDragLeaveEvent *)
{
    // A drag ends here by leaving or in dropEvent by being dropped, and not in both, so each has
    // to clear the highlight.
    m_state.setDropTargeted(false);
}

void RemoteListingView::dropEvent(QDropEvent *event)
{
    // Cleared before the URLs are checked, so the highlight goes away even when the drop is then
    // refused.
    m_state.setDropTargeted(false);
    if (!event->mimeData()->hasUrls())
        return;
    event->acceptProposedAction();
    // The view starts no transfer itself; whoever is connected to the signal decides what happens
    // to the files.
    emit filesDropped(event->mimeData()->urls());
}

/*
 * Shows the transfer queue in a sheet with a list, an empty page and a small button bar.
 * TransfersListModel supplies the rows, and TransferRowDelegate paints them and turns clicks on a
 * row's control into a callback. Clicks, keys, the row menu and assistive technology all end in
 * cancelItemAt or revealItemAt, which check the row again before acting. Commands go to the queue,
 * and the list follows through the model's sync, whose synced signal then runs refreshChrome.
 */
#include "Ferrolink/SiteWindow/TransfersView.h"

#include "OrvoUIKit/SymbolIcon.h"
#include "Ferrolink/SiteWindow/TransfersListModel.h"
#include "FerrolinkKit/TransferQueue.h"
#include "OrvoUIKit/KitAccessibility.h"
#include "OrvoUIKit/KitPalette.h"
#include "OrvoUIKit/KitText.h"
#include "Platform/Desktop/FileManagerReveal.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QApplication>
#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>

namespace TP = TransfersPresentation;

namespace {

// On a selected row the background is the highlight colour itself, so an accent in that colour
// would vanish; the highlighted-text colour takes its place. Secondary leaves the switch and
// becomes the text colour at 55 percent opacity.
QColor tintColor(TP::Tint tint, const QPalette &palette, bool selected)
{
    switch (tint) {
    case TP::Tint::Accent:
        return selected ? palette.color(QPalette::HighlightedText) : palette.color(QPalette::Highlight);
    case TP::Tint::Green:
        return KitPalette::green();
    case TP::Tint::Orange:
        return KitPalette::orange();
    case TP::Tint::Secondary:
        break;
    }
    QColor c = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    c.setAlphaF(0.55f);
    return c;
}

// From one status line's baseline to the next: the font's line spacing, and more where the
// font draws an underscore below its descent, so that the underscores of "SSH_FX_NO_SUCH_FILE"
// on the first line keep a clear pixel row above the letters of the second.
int statusLineAdvance(const QFontMetrics &caption)
{
    // The rectangle is measured from the baseline and bottom() is its last pixel row, hence the +
    // 1 below. With ascent 12, descent 4, line spacing 16 and an underscore ending at 5, the
    // advance is 12 + 6 + 1 = 19 instead of 16.
    const int underscoreBottom = caption.tightBoundingRect(QStringLiteral("_")).bottom();
    return qMax(caption.lineSpacing(), caption.ascent() + qMax(caption.descent(), underscoreBottom + 1) + 1);
}

// Rows of the transfers list: section headers, and items with their trailing control, which
// answers clicks and shows its help text.
class TransferRowDelegate final : public QStyledItemDelegate {
public:
    using Activate = std::function<void(const QModelIndex &)>;

    // The delegate knows nothing of the queue; it reports a click on a control through activate
    // and leaves the action to the view.
    TransferRowDelegate(Activate activate, QObject *parent)
        : QStyledItemDelegate(parent), m_activate(std::move(activate)) {}

    static bool isSection(const QModelIndex &index) { return index.data(TransfersListModel::IsSectionRole).toBool(); }

    // An item row reserves space for the progress bar and two status lines whether or not it shows
    // them, so its height stays the same when a transfer ends. With a body height of 17 and a
    // status advance of 15 that is 3 + 17 + 3 + 4 + 3 + 30 + 3 + 6 = 69. The parts must be kept in
    // step with the steps in paint.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QFontMetrics body(option.font);
        if (isSection(index))
            return {body.height() * 10, body.height() + 12};
        const QFontMetrics caption(KitPalette::caption(option.widget));
        return {body.height() * 16, 3 + body.height() + 3 + 4 + 3 + statusLineAdvance(caption) * 2 + 3 + 6};
    }

    // Where the trailing control of an item row sits.
    static QRect trailingRect(const QStyleOptionViewItem &option, TP::Trailing trailing)
    {
        // paint, editorEvent and helpEvent all take the rectangle from here, so the control
        // answers where it is drawn. With a body height of 17 an icon is 19 pixels square, and a
        // Reveal button with a 45-pixel label is 45 + 19 + 20 = 84 wide and 25 high.
        const QFontMetrics body(option.font);
        const int side = body.height() + 2;
        const QRect r = option.rect.adjusted(0, 0, -10, 0);
        if (trailing == TP::Trailing::Reveal) {
            const int width = body.horizontalAdvance(QStringLiteral("Reveal")) + side + 20;
            const int height = body.height() + 8;
            return {r.right() - width, r.center().y() - height / 2, width, height};
        }
        return {r.right() - side, r.center().y() - side / 2, side, side};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QWidget *widget = option.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        const QPalette &pal = option.palette;
        // The section branch returns early, so it has a restore of its own; each path must undo
        // this save, or the fonts and pens would carry over to the next row.
        painter->save();
        if (isSection(index)) {
            painter->fillRect(option.rect, pal.color(QPalette::AlternateBase));
            // The cast relies on the view using TransfersListModel directly. A proxy model in
            // between would break it here and in the other methods that cast.
            const auto *model = static_cast<const TransfersListModel *>(index.model());
            const auto direction = model->directionAt(index);
            const QRect r = option.rect.adjusted(10, 0, -10, 0);
            const QFontMetrics body(option.font);
            const int side = body.height();
            const QColor text = pal.color(QPalette::Text);
            if (direction)
                SymbolIcon::icon(TP::sectionSymbol(*direction), text)
                    .paint(painter, QRect(r.left(), r.center().y() - side / 2, side, side));
            QFont bold = option.font;
            bold.setBold(true);
            painter->setFont(bold);
            painter->setPen(text);
            painter->drawText(r.adjusted(side + 6, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                              index.data(Qt::DisplayRole).toString());
            painter->setFont(KitPalette::caption(widget));
            painter->setPen(KitPalette::secondary(widget));
            painter->drawText(r, Qt::AlignRight | Qt::AlignVCenter,
                              index.data(TransfersListModel::CountTextRole).toString());
            painter->restore();
            return;
        }

        // The style draws just the row's background, such as the selection. The text is cleared,
        // as name and status are laid out by hand below.
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        opt.text.clear();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);
        const bool selected = option.state & QStyle::State_Selected;
        const auto *model = static_cast<const TransfersListModel *>(index.model());
        const TP::Row row = model->rowAt(index);
        const QColor primary = pal.color(selected ? QPalette::HighlightedText : QPalette::Text);
        QColor secondary = primary;
        secondary.setAlphaF(0.6f);

        const QRect r = option.rect.adjusted(10, 3, -10, -3);
        const QFontMetrics body(option.font);
        const int symbolSide = body.height() + 2;
        // Centres the symbol in a column 20 pixels wide, so names line up whatever the symbol's
        // size.
        SymbolIcon::icon(row.symbol, tintColor(row.tint, pal, selected))
            .paint(painter, QRect(r.left() + (20 - symbolSide) / 2 + 1, r.center().y() - symbolSide / 2, symbolSide,
                                  symbolSide));

        const QRect trailing = trailingRect(option, row.trailing);
        const int left = r.left() + 20 + 10;
        // Without a control the text runs to the right edge; otherwise it stops 10 pixels before
        // the control.
        const int right = (row.trailing == TP::Trailing::None ? r.right() : trailing.left() - 10);
        // In a very narrow view the difference can be negative, and the eliding and line layout
        // below need a width of at least zero.
        const int width = qMax(0, right - left);
        const QFont captionFont = KitPalette::caption(widget);
        const QFontMetrics caption(captionFont);
        const int advance = statusLineAdvance(caption);
        // Only what the row shows is counted, and the block is then centred in the row. With a
        // body height of 17 and an advance of 15 it is 50 high, or 57 with the progress bar.
        const int blockHeight = body.height() + 3 + (row.showsProgress ? 4 + 3 : 0) + advance * 2;
        int y = r.center().y() - blockHeight / 2;

        // Texts from data are drawn from their baseline, unclipped: a glyph below the descent (an
        // underscore in some fonts and sizes) must not fall outside a clip of one line's height.
        painter->setFont(option.font);
        painter->setPen(primary);
        // drawText with a point places the baseline there, so the ascent is added to the top of
        // the line. Eliding in the middle keeps the start of the name and its extension readable.
        painter->drawText(QPoint(left, y + body.ascent()), body.elidedText(KitText::oneLine(row.name), Qt::ElideMiddle, width));
        y += body.height() + 3;

        if (row.showsProgress) {
            painter->setRenderHint(QPainter::Antialiasing);
            const QRectF track(left, y, width, 4);
            QColor trackColor = primary;
            trackColor.setAlphaF(0.15f);
            painter->setPen(Qt::NoPen);
            painter->setBrush(trackColor);
            painter->drawRoundedRect(track, 2, 2);
            // At zero only the track is drawn. At 0.25 a track 200 pixels wide is filled for 50.
            if (row.progress > 0) {
                painter->setBrush(tintColor(TP::Tint::Accent, pal, selected));
                painter->drawRoundedRect(QRectF(left, y, width * row.progress, 4), 2, 2);
            }
            y += 4 + 3;
        }

        // The status line: two lines at most, the second elided.
        painter->setFont(captionFont);
        // The warning colour is chosen for the background the text stands on, which is the
        // highlight when the row is selected.
        painter->setPen(row.statusIsFailure
                            ? KitPalette::warningText(pal.color(selected ? QPalette::Highlight : QPalette::Base))
                            : secondary);
        QTextLayout layout(row.status, captionFont);
        // Lines can be created only between beginLayout and endLayout, and a line's text length is
        // known only once its width is set.
        layout.beginLayout();
        int lines = 0;
        QString drawn;
        while (lines < 2) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(width);
            const QString text = row.status.mid(line.textStart(), line.textLength());
            // True only for a second line that leaves text over. That line then takes all the
            // remaining text, shortened with an ellipsis, instead of its wrapped piece, so the
            // reader sees that something is cut off.
            const bool last = lines == 1 && line.textStart() + line.textLength() < row.status.size();
            const QString shown = last ? caption.elidedText(row.status.mid(line.textStart()), Qt::ElideRight, width)
                                       : text;
            // Wrapping leaves the space at the end of a line, which trimmed removes before
            // drawing.
            painter->drawText(QPoint(left, y + lines * advance + caption.ascent()), shown.trimmed());
            ++lines;
        }
        layout.endLayout();

        switch (row.trailing) {
        case TP::Trailing::None:
            break;
        case TP::Trailing::Cancel:
            SymbolIcon::icon(QStringLiteral("xmark.circle.fill"), secondary).paint(painter, trailing);
            break;
        case TP::Trailing::Uploaded:
            SymbolIcon::icon(QStringLiteral("checkmark.circle.fill"), KitPalette::green()).paint(painter, trailing);
            break;
        case TP::Trailing::Missing:
            SymbolIcon::icon(QStringLiteral("questionmark.circle"), secondary).paint(painter, trailing);
            break;
        case TP::Trailing::Reveal: {
            QStyleOptionButton button;
            button.rect = trailing;
            button.state = QStyle::State_Enabled | QStyle::State_Raised;
            // Drawn as pushed in while this row's control is the one held down, as editorEvent
            // recorded it.
            if (m_pressed == QPersistentModelIndex(index))
                button.state |= QStyle::State_Sunken;
            button.palette = pal;
            button.text = QStringLiteral("Reveal");
            button.icon = SymbolIcon::icon(QStringLiteral("magnifyingglass"), pal.color(QPalette::ButtonText));
            const int iconSide = body.height() - 2;
            button.iconSize = QSize(iconSide, iconSide);
            button.fontMetrics = body;
            style->drawControl(QStyle::CE_PushButton, &button, painter, widget);
            break;
        }
        }
        painter->restore();
    }

    // Works as a button does: a press inside the control is remembered, and the action runs when
    // the button is released over the same row's control. Returning true marks the event as
    // handled; false leaves it to the view, so a click elsewhere still selects the row.
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override
    {
        if (isSection(index))
            return false;
        const TP::Row row = static_cast<const TransfersListModel *>(model)->rowAt(index);
        const bool clickable = row.trailing == TP::Trailing::Cancel || row.trailing == TP::Trailing::Reveal;
        if (!clickable)
            return false;
        // The area that answers is 3 pixels larger on each side than the drawn control.
        const QRect hit = trailingRect(option, row.trailing).adjusted(-3, -3, 3, 3);
        // The second press of a quick pair arrives as a double click rather than a press, so it is
        // treated the same.
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            if (mouse->button() == Qt::LeftButton && hit.contains(mouse->position().toPoint())) {
                m_pressed = index;
                return true;
            }
        } else if (event->type() == QEvent::MouseButtonRelease) {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            const bool was = m_pressed == QPersistentModelIndex(index);
            // Cleared before the action runs, so that nothing is left pressed whatever the action
            // does.
            m_pressed = QPersistentModelIndex();
            if (was && hit.contains(mouse->position().toPoint())) {
                m_activate(index);
                return true;
            }
        }
        return false;
    }

    // Handles each case itself and returns true, so the base class's tooltip doesn't appear as
    // well. The control's help text is shown over its drawn rectangle, and a section header hides
    // a tooltip left from another row.
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override
    {
        if (!isSection(index)) {
            const TP::Row row = static_cast<const TransfersListModel *>(index.model())->rowAt(index);
            if (!row.trailingHelp.isEmpty() && trailingRect(option, row.trailing).contains(event->pos())) {
                QToolTip::showText(event->globalPos(), row.trailingHelp, view);
                return true;
            }
            // Elsewhere on the row: its whole name and status line, which the row may shorten.
            QToolTip::showText(event->globalPos(), index.data(Qt::ToolTipRole).toString(), view);
            return true;
        }
        QToolTip::hideText();
        return true;
    }

private:
    Activate m_activate;
    // The row whose control was pressed. It is persistent because new items go in at the top of a
    // section and move the row down between press and release.
    QPersistentModelIndex m_pressed;
};

} // namespace

TransfersView::TransfersView(std::shared_ptr<TransferQueue> queue, QWidget *parent)
    : QDialog(parent)
    , m_queue(std::move(queue))
    , m_model(new TransfersListModel(m_queue, this))
    , m_reveal([this](const QString &path) { FileManagerReveal::showItem(path, this); })
{
    setObjectName(QStringLiteral("transfersSheet"));
    setWindowTitle(QStringLiteral("Transfers"));
    setAccessibleName(QStringLiteral("Transfers"));
    setWindowModality(Qt::WindowModal);
    setMinimumSize(500, 360);
    resize(560, 440);

    auto *column = new QVBoxLayout(this);
    // Holds the list as page 0 and the empty page as page 1. refreshChrome picks them by number,
    // so the order of the two addWidget calls matters.
    m_stack = new QStackedWidget(this);

    m_view = new QTreeView(m_stack);
    m_view->setObjectName(QStringLiteral("transfersList"));
    m_view->setAccessibleName(QStringLiteral("Transfers"));
    m_view->setModel(m_model);
    m_view->setHeaderHidden(true);
    // This line and the next three make the tree look like a flat list whose sections can't be
    // folded. Since the user can't open a section either, the code has to expand each new one.
    m_view->setRootIsDecorated(false);
    m_view->setItemsExpandable(false);
    m_view->setIndentation(0);
    m_view->setExpandsOnDoubleClick(false);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_view->setMouseTracking(true);
    m_view->setContextMenuPolicy(Qt::CustomContextMenu);
    m_view->setItemDelegate(new TransferRowDelegate([this](const QModelIndex &index) { activateTrailing(index); },
                                                    m_view));
    // Covers the sections that exist already; the rowsInserted and modelReset connections below
    // take care of later ones.
    m_view->expandAll();
    // The filter sees the view's key and menu events before the view does, which is how
    // eventFilter can take them over.
    m_view->installEventFilter(this);
    // Assistive technology reaches each row's control: "Cancel" on an active transfer, "Reveal"
    // on a download whose file is there.
    KitAccessibility::RowActions rowActions;
    // Offers the same single action that the row's drawn control stands for, and none for section
    // rows or rows whose control is only a mark.
    rowActions.names = [this](const QModelIndex &index) {
        if (!m_model->itemAt(index))
            return QStringList();
        switch (m_model->rowAt(index).trailing) {
        case TP::Trailing::Cancel:
            return QStringList{cancelActionName()};
        case TP::Trailing::Reveal:
            return QStringList{revealActionName()};
        default:
            return QStringList();
        }
    };
    // Actions come back by name, so the names compared here must be the ones offered above; both
    // take them from the same two functions. The row may have changed since, and the called
    // methods check it again.
    rowActions.run = [this](const QModelIndex &index, const QString &name) {
        if (name == cancelActionName())
            cancelItemAt(index);
        else if (name == revealActionName())
            revealItemAt(index);
    };
    // A row has at most one action, so its help text serves whatever the name.
    rowActions.describe = [this](const QModelIndex &index, const QString &) { return m_model->rowAt(index).trailingHelp; };
    KitAccessibility::setRowActions(m_view, std::move(rowActions));
    m_stack->addWidget(m_view);

    auto *empty = new QWidget(m_stack);
    empty->setObjectName(QStringLiteral("transfersEmpty"));
    auto *emptyColumn = new QVBoxLayout(empty);
    emptyColumn->addStretch(1);
    auto *emptySymbol = new QLabel(empty);
    const int symbolSide = fontMetrics().height() * 3;
    // The device pixel ratio gives the pixmap enough pixels to stay sharp on a scaled display.
    emptySymbol->setPixmap(SymbolIcon::icon(QStringLiteral("arrow.up.arrow.down.circle"), KitPalette::secondary(this))
                               .pixmap(QSize(symbolSide, symbolSide), devicePixelRatioF()));
    emptySymbol->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptySymbol);
    auto *emptyTitle = new QLabel(TP::emptyTitle(), empty);
    emptyTitle->setObjectName(QStringLiteral("transfersEmptyTitle"));
    QFont titleFont = font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    emptyTitle->setFont(titleFont);
    emptyTitle->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyTitle);
    auto *emptyText = new QLabel(TP::emptyDescription(), empty);
    emptyText->setObjectName(QStringLiteral("transfersEmptyDescription"));
    emptyText->setAlignment(Qt::AlignCenter);
    KitPalette::setTextColor(emptyText, KitPalette::secondary(this));
    emptyColumn->addWidget(emptyText);
    emptyColumn->addStretch(1);
    m_stack->addWidget(empty);
    column->addWidget(m_stack, 1);

    auto *bar = new QHBoxLayout;
    m_options = new QToolButton(this);
    m_options->setObjectName(QStringLiteral("transfersOptions"));
    m_options->setText(QStringLiteral("Options"));
    m_options->setAccessibleName(QStringLiteral("Options"));
    m_options->setIcon(SymbolIcon::icon(QStringLiteral("ellipsis.circle"), palette().color(QPalette::ButtonText)));
    m_options->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_options->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(m_options);
    menu->setObjectName(QStringLiteral("transfersOptionsMenu"));
    menu->setAccessibleName(QStringLiteral("Options"));
    m_clearCompleted = menu->addAction(QStringLiteral("Clear Completed"));
    m_clearCompleted->setObjectName(QStringLiteral("clearCompletedAction"));
    m_cancelAll = menu->addAction(QStringLiteral("Cancel All"));
    m_cancelAll->setObjectName(QStringLiteral("cancelAllAction"));
    m_options->setMenu(menu);
    m_options->setFocusPolicy(Qt::TabFocus);
    KitAccessibility::setMenuButton(m_options);
    KitAccessibility::closeOnTrigger(menu);
    bar->addWidget(m_options);
    bar->addStretch(1);
    auto *done = new QPushButton(QStringLiteral("Done"), this);
    done->setObjectName(QStringLiteral("transfersDone"));
    done->setDefault(true);
    bar->addWidget(done);
    column->addLayout(bar);

    // These two actions touch only the queue. The rows change when the model has synced.
    connect(m_clearCompleted, &QAction::triggered, this, [this] { m_queue->clearFinished(); });
    connect(m_cancelAll, &QAction::triggered, this, [this] { m_queue->cancelAll(); });
    // Closing the sheet only hides it: the queue goes on.
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    // Activating a row, as with Return, reveals a finished download but doesn't cancel an active
    // transfer. That takes the row's control, its menu, its accessible action or the Delete or
    // Backspace key.
    connect(m_view, &QTreeView::activated, this, [this](const QModelIndex &index) {
        if (m_model->rowAt(index).trailing == TP::Trailing::Reveal)
            revealItemAt(index);
    });
    // For a scroll area the position is relative to the viewport, which is also what indexAt
    // expects, so the viewport does the mapping to the screen.
    connect(m_view, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        showRowMenu(m_view->indexAt(pos), m_view->viewport()->mapToGlobal(pos));
    });
    // An invalid parent means that a section was added, and a tree view starts it collapsed. Items
    // added under a section that is already open need nothing.
    connect(m_model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &parent) {
        if (!parent.isValid())
            m_view->expandAll();
    });
    // A reset makes the view forget which sections were open, so they are opened again.
    connect(m_model, &QAbstractItemModel::modelReset, m_view, &QTreeView::expandAll);
    // Tied to synced rather than to the queue's own signal, so the buttons and the page change
    // together with the list and once per pass.
    connect(m_model, &TransfersListModel::synced, this, &TransfersView::refreshChrome);
    // No synced has been emitted yet, so the first state is set by hand.
    refreshChrome();
}

TransfersView::~TransfersView() = default;

// Both the offered action and the one being run use this text, so the two can't drift apart.
QString TransfersView::cancelActionName()
{
    return QStringLiteral("Cancel");
}

QString TransfersView::revealActionName()
{
    return QStringLiteral("Reveal");
}

// Reads the queue itself, not the model. When called from synced the two agree. The empty page
// shows only when the queue holds no items at all; finished ones keep the list visible.
void TransfersView::refreshChrome()
{
    const bool empty = m_queue->items().isEmpty();
    m_stack->setCurrentIndex(empty ? 1 : 0);
    m_clearCompleted->setEnabled(m_queue->hasFinished());
    m_cancelAll->setEnabled(m_queue->activeCount() >= 1);
}

// Looks the control up again at the time of the click, so the action fits the row's present state
// rather than the one last painted.
void TransfersView::activateTrailing(const QModelIndex &index)
{
    switch (m_model->rowAt(index).trailing) {
    case TP::Trailing::Cancel:
        cancelItemAt(index);
        break;
    case TP::Trailing::Reveal:
        revealItemAt(index);
        break;
    default:
        break;
    }
}

// Does nothing for a section row, an invalid index or a transfer that has ended, so callers may
// pass whatever index they have. The item passed on lives in the model's copy; the queue's change
// signal only starts the model's timer, so that signal doesn't replace the copy during the call.
void TransfersView::cancelItemAt(const QModelIndex &index)
{
    const TransferQueue::Item *item = m_model->itemAt(index);
    if (item && item->isActive())
        m_queue->cancel(*item);
}

// rowAt asks for the file again, so a download deleted since the row was painted is not revealed.
// An empty m_reveal is passed over too, as calling it would throw.
void TransfersView::revealItemAt(const QModelIndex &index)
{
    if (m_model->rowAt(index).trailing != TP::Trailing::Reveal || !m_reveal)
        return;
    if (const TransferQueue::Item *item = m_model->itemAt(index))
        m_reveal(item->localURL.toLocalFile());
}

bool TransfersView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_view && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // The key is consumed even when the current row has nothing to cancel, so the view doesn't
        // act on it.
        if (key->key() == Qt::Key_Delete || key->key() == Qt::Key_Backspace) {
            cancelItemAt(m_view->currentIndex());
            return true;
        }
        // The context-menu key and Shift+F10 open the focused row's menu, as a right click does.
        if (key->key() == Qt::Key_Menu || (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier)) {
            showFocusedRowMenu();
            return true;
        }
    }
    // The keyboard's own request for a menu, where the platform sends one: it points at no row.
    if (watched == m_view && event->type() == QEvent::ContextMenu
        && static_cast<QContextMenuEvent *>(event)->reason() == QContextMenuEvent::Keyboard) {
        showFocusedRowMenu();
        return true;
    }
    // Anything not handled above goes on to the view as usual.
    return QDialog::eventFilter(watched, event);
}

// Tries the current row, then the selected one, then the first item in the list, and accepts only
// item rows. A current index on a section header therefore leads on to the next choice, and an
// empty list gives an invalid index.
QModelIndex TransfersView::focusedRow() const
{
    if (m_model->itemAt(m_view->currentIndex()))
        return m_view->currentIndex();
    const QModelIndexList selected = m_view->selectionModel()->selectedRows();
    if (!selected.isEmpty() && m_model->itemAt(selected.first()))
        return selected.first();
    // Row 0 at the top level is a section header, so the walk goes down through the visible rows
    // until it meets an item.
    for (QModelIndex row = m_model->index(0, 0); row.isValid(); row = m_view->indexBelow(row)) {
        if (m_model->itemAt(row))
            return row;
    }
    return {};
}

void TransfersView::showFocusedRowMenu()
{
    const QModelIndex index = focusedRow();
    if (!index.isValid())
        return;
    // Scrolls first, because visualRect describes where the row is now, and a row outside the
    // viewport would put the menu in the wrong place.
    m_view->scrollTo(index);
    const QRect row = m_view->visualRect(index);
    showRowMenu(index, m_view->viewport()->mapToGlobal(QPoint(row.left() + 24, row.bottom())));
}

// Opens a menu for an item row; a section header or the empty space below the rows gives none.
// Both entries are listed each time and at most one is enabled. For a failed, cancelled or
// uploaded item both are disabled.
void TransfersView::showRowMenu(const QModelIndex &index, const QPoint &globalPos)
{
    const TransferQueue::Item *item = m_model->itemAt(index);
    if (!item)
        return;
    const TP::Row row = m_model->rowAt(index);
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("transferRowMenu"));
    // Each request makes a new menu, which would otherwise live as long as the sheet, its parent.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setAccessibleName(item->name);
    KitAccessibility::closeOnTrigger(menu);
    QAction *cancel = menu->addAction(QStringLiteral("Cancel this transfer"));
    cancel->setEnabled(row.trailing == TP::Trailing::Cancel);
    QAction *reveal = menu->addAction(QStringLiteral("Reveal in File Manager"));
    reveal->setEnabled(row.trailing == TP::Trailing::Reveal);
    // The row as it is when an entry is chosen; the queue may have moved on meanwhile.
    const QPersistentModelIndex target(index);
    // popup returns while the menu is still open, so the handlers hold the persistent index and
    // not the item pointer, which the next sync can make invalid. If the row has been removed by
    // then, choosing an entry does nothing.
    connect(cancel, &QAction::triggered, this, [this, target] {
        if (target.isValid())
            cancelItemAt(target);
    });
    connect(reveal, &QAction::triggered, this, [this, target] {
        if (target.isValid())
            revealItemAt(target);
    });
    menu->popup(globalPos);
}

/*
 * Creates the page's parts once and places them by computed frames. A resize and a change in the
 * footer's preferred height both lead to layoutParts, which works from the outside in: sidebar,
 * header and footer first, then the content area left between them, then the notice and the two
 * columns inside it. Each frame is relative to its direct parent, so moving a part to another
 * parent means recomputing its coordinates.
 */
#include "DavivEruZiv/Workspace/WorkspaceLayoutView.h"

#include <algorithm>

#include <QPainter>

#include "DavivEruZiv/DesignKit/DesignKit.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/Workspace/TaskSidebarView.h"
#include "DavivEruZiv/Workspace/WorkspaceFooterView.h"
#include "DavivEruZiv/Workspace/WorkspaceFormColumn.h"
#include "DavivEruZiv/Workspace/WorkspaceHeaderView.h"
#include "DavivEruZiv/Workspace/WorkspaceNoticeView.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewColumn.h"
#include "DavivEruZiv/Workspace/WorkspaceStyle.h"

namespace {

constexpr double headerHeight = 70;
constexpr double contentInset = 22;
constexpr double noticeTop = 8;
constexpr double noticeHeight = 70;
constexpr double columnsGap = 6;
constexpr double columnsBottomInset = 8;
constexpr double columnGap = 16;
constexpr double previewMinimum = 330;
constexpr double previewMaximum = 430;

// 39 % of the columns less the gap's share, held within 330 and 430.
double previewWidth(double columnsWidth) {
    // 6.24 is 0.39 times the 16 of columnGap, so a new gap needs a new constant here. A width of
    // 876 gives 341.64 - 6.24 = 335.4; below about 862 the minimum holds, above about 1119 the
    // maximum.
    return std::clamp(0.39 * columnsWidth - 6.24, previewMinimum, previewMaximum);
}

}  // namespace

// The notice, preview and form start without a parent because members are initialised in
// declaration order and their containers come later; the body puts them in place.
WorkspaceLayoutView::WorkspaceLayoutView(const SessionCard& card, const SessionTaskSnapshot& task,
                                         const ClientSupportInfo& supportInfo, std::function<void()> onLanguageChange,
                                         QWidget* parent)
    : QWidget(parent),
      header_(new WorkspaceHeaderView(std::move(onLanguageChange), this)),
      sidebar_(new TaskSidebarView(card, task, supportInfo, this)),
      footer_(new WorkspaceFooterView(this)),
      notice_(new WorkspaceNoticeView),
      preview_(new WorkspacePreviewColumn),
      form_(new WorkspaceFormColumn(card, {}, true)),
      content_(new QWidget(this)),
      noticeHost_(new QWidget(content_)),
      columns_(new QWidget(content_)) {
    setObjectName("workspace-layout");
    header_->setObjectName("workspace-header");
    footer_->setObjectName("workspace-footer");
    content_->setObjectName("workspace-content");
    noticeHost_->setObjectName("workspace-notice-host");
    columns_->setObjectName("workspace-columns");
    // layoutParts frames the host and not the notice itself, whereas it frames the preview and the
    // form directly within columns_.
    WorkspaceStyle::pin(notice_, noticeHost_);
    preview_->setParent(columns_);
    form_->setParent(columns_);
    // New footer texts can need another height while the page keeps its size, so no resize event
    // would bring the layout up to date.
    footer_->onPreferredHeightChange = [this] { layoutParts(); };
}

int WorkspaceLayoutView::sidebarWidth(int pageWidth) { return pageWidth <= 1180 ? 260 : 286; }

void WorkspaceLayoutView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutParts();
}

void WorkspaceLayoutView::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), Palette::surface());
}

void WorkspaceLayoutView::layoutParts() {
    const double W = width();
    const double H = height();
    const double side = sidebarWidth(width());
    const double right = std::max(W - side, 0.0);
    DesignKit::setFrame(sidebar_, QRectF(0, 0, side, H));
    DesignKit::setFrame(header_, QRectF(side, 0, right, headerHeight));
    // The footer grows where its status and note need more than its 78;
    // the content area gives way.
    const double footerHeight = footer_->preferredHeight(static_cast<int>(right));
    DesignKit::setFrame(footer_, QRectF(side, H - footerHeight, right, footerHeight));
    const double contentHeight = std::max(H - headerHeight - footerHeight, 0.0);
    DesignKit::setFrame(content_, QRectF(side, headerHeight, right, contentHeight));

    const double innerWidth = std::max(right - 2 * contentInset, 0.0);
    DesignKit::setFrame(noticeHost_, QRectF(contentInset, noticeTop, innerWidth, noticeHeight));
    const double columnsTop = noticeTop + noticeHeight + columnsGap;
    // With a page height of 800 and a footer of 78 the content is 652 high; the columns start at 8
    // + 70 + 6 = 84 and get 652 - 84 - 8 = 560. A page too short for that gives 0.
    const double columnsHeight = std::max(contentHeight - columnsTop - columnsBottomInset, 0.0);
    DesignKit::setFrame(columns_, QRectF(contentInset, columnsTop, innerWidth, columnsHeight));

    const double preview = previewWidth(innerWidth);
    DesignKit::setFrame(preview_, QRectF(0, 0, preview, columnsHeight));
    // The preview never goes below its minimum, so a narrow page takes the width from the form,
    // down to 0 once the columns are 346 wide or less.
    DesignKit::setFrame(form_, QRectF(preview + columnGap, 0, std::max(innerWidth - preview - columnGap, 0.0),
                                      columnsHeight));
}

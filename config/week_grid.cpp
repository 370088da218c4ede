// The Schedules page's week of hours (week_grid.h).
#include "config/week_grid.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

namespace lumarkin::config {
namespace {

// Draws and edits a week of hours as a grid of 7 day rows by 24 hour columns over an hour mask.
// Two masks are kept: `mask_` is the last committed one and `shown_` is the one painted. A mouse
// press sets an anchor, each move rebuilds `shown_` from `mask_` with PaintRectangle, and the
// release commits it. Shift+arrows keep their own anchor and base mask and commit at every step,
// while Space turns one cell over. CellRect and HourAt turn hours into pixels and back from the
// widget's current size.
constexpr int kDays = 7;
constexpr int kHours = 24;
// The day names' column and the hours' row.
constexpr int kLabelWidth = 45;
constexpr int kHeaderHeight = 16;
constexpr const char* kDayNames[kDays] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const QColor kPresentFrame(200, 0, 0);

}  // namespace

// Out-of-range ends leave the mask as it was. Days and hours are spanned separately: from 25 (Tue,
// hour 1) to 50 (Wed, hour 2) sets days 1–2 and hours 1–2, which are hours 25, 26, 49 and 50.
filter::HourMask PaintRectangle(const filter::HourMask& mask, int from, int to, bool on) {
  filter::HourMask painted = mask;
  if (from < 0 || to < 0 || from >= filter::kHoursPerWeek || to >= filter::kHoursPerWeek) {
    return painted;
  }
  int firstDay = std::min(from / kHours, to / kHours);
  int lastDay = std::max(from / kHours, to / kHours);
  int firstHour = std::min(from % kHours, to % kHours);
  int lastHour = std::max(from % kHours, to % kHours);
  for (int day = firstDay; day <= lastDay; ++day) {
    for (int hour = firstHour; hour <= lastHour; ++hour) painted.Set(day * kHours + hour, on);
  }
  return painted;
}

WeekGrid::WeekGrid(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(false);
}

// 45 + 24·19 = 501 wide and 16 + 7·24 = 184 high, which gives cells of 19 by 24 pixels.
QSize WeekGrid::sizeHint() const { return {kLabelWidth + kHours * 19, kHeaderHeight + kDays * 24}; }

void WeekGrid::SetMask(const filter::HourMask& mask) {
  mask_ = mask;
  // Dropping both anchors stops a drag or Shift range that is under way from repainting over the
  // new mask.
  shown_ = mask;
  anchor_ = -1;
  keyAnchor_ = -1;
  update();
}

void WeekGrid::SetPresentHour(int hour) {
  if (hour == present_) return;
  present_ = hour;
  update();
}

QRect WeekGrid::CellRect(int hour) const {
  if (hour < 0 || hour >= filter::kHoursPerWeek) return {};
  // Integer division leaves the leftover pixels at the right and bottom outside every cell: a
  // width of 510 gives (510 − 45) / 24 = 19, and 9 pixels are unused.
  int cellWidth = (width() - kLabelWidth) / kHours;
  int cellHeight = (height() - kHeaderHeight) / kDays;
  return {kLabelWidth + (hour % kHours) * cellWidth, kHeaderHeight + (hour / kHours) * cellHeight,
          cellWidth, cellHeight};
}

int WeekGrid::HourAt(QPoint point) const {
  int cellWidth = (width() - kLabelWidth) / kHours;
  int cellHeight = (height() - kHeaderHeight) / kDays;
  // Returns −1 over the labels, when the widget is too small for a cell, and in the leftover
  // strip, where column ≥ 24 or row ≥ 7.
  if (cellWidth <= 0 || cellHeight <= 0 || point.x() < kLabelWidth || point.y() < kHeaderHeight) {
    return -1;
  }
  int column = (point.x() - kLabelWidth) / cellWidth;
  int row = (point.y() - kHeaderHeight) / cellHeight;
  if (column >= kHours || row >= kDays) return -1;
  return row * kHours + column;
}

void WeekGrid::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QFont small = font();
  small.setPixelSize(10);
  painter.setFont(small);
  const QPalette& colors = palette();
  painter.setPen(colors.color(QPalette::WindowText));
  for (int hour = 0; hour < kHours; ++hour) {
    QRect cell = CellRect(hour);
    painter.drawText(QRect(cell.left(), 0, cell.width(), kHeaderHeight), Qt::AlignCenter,
                     QString::number(hour));
  }
  QFont dayFont = font();
  painter.setFont(dayFont);
  for (int day = 0; day < kDays; ++day) {
    QRect cell = CellRect(day * kHours);
    painter.drawText(QRect(0, cell.top(), kLabelWidth - 4, cell.height()),
                     Qt::AlignRight | Qt::AlignVCenter, kDayNames[day]);
  }
  for (int hour = 0; hour < filter::kHoursPerWeek; ++hour) {
    QRect cell = CellRect(hour);
    painter.fillRect(cell, colors.color(shown_.Has(hour) ? QPalette::Highlight : QPalette::Base));
    painter.setPen(colors.color(QPalette::Mid));
    painter.drawRect(cell.adjusted(0, 0, -1, -1));
  }
  // The frame is drawn after the cells so that it lies on top of them.
  if (present_ >= 0) {
    painter.setPen(QPen(kPresentFrame, 2));
    painter.drawRect(CellRect(present_).adjusted(1, 1, -1, -1));
  }
  if (hasFocus()) {
    painter.setPen(QPen(colors.color(QPalette::WindowText), 1, Qt::DotLine));
    painter.drawRect(CellRect(focused_).adjusted(2, 2, -3, -3));
  }
}

void WeekGrid::mousePressEvent(QMouseEvent* event) {
  int hour = HourAt(event->position().toPoint());
  if (event->button() != Qt::LeftButton || hour < 0) {
    QWidget::mousePressEvent(event);
    return;
  }
  anchor_ = hour;
  keyAnchor_ = -1;
  focused_ = hour;
  // The committed mask at the pressed cell decides the mode for the whole drag, so pressing a
  // painted cell erases.
  paintOn_ = !mask_.Has(hour);
  shown_ = PaintRectangle(mask_, anchor_, hour, paintOn_);
  update();
}

void WeekGrid::mouseMoveEvent(QMouseEvent* event) {
  if (anchor_ < 0) return;
  // A drag beyond the grid's edge keeps to its nearest cell.
  QPoint point = event->position().toPoint();
  // Clamping to the last cell's right and bottom edges keeps HourAt out of the label area and the
  // leftover strip, so a drag outside the grid still lands on a cell.
  QRect last = CellRect(filter::kHoursPerWeek - 1);
  point.setX(std::clamp(point.x(), kLabelWidth, last.right()));
  point.setY(std::clamp(point.y(), kHeaderHeight, last.bottom()));
  int hour = HourAt(point);
  if (hour < 0) return;
  focused_ = hour;
  shown_ = PaintRectangle(mask_, anchor_, hour, paintOn_);
  update();
}

void WeekGrid::mouseReleaseEvent(QMouseEvent* event) {
  // Clearing the anchor first makes any later moves without a press do nothing.
  if (anchor_ < 0 || event->button() != Qt::LeftButton) return;
  anchor_ = -1;
  Commit(shown_);
}

void WeekGrid::keyPressEvent(QKeyEvent* event) {
  int row = focused_ / kHours;
  int column = focused_ % kHours;
  const bool arrow = event->key() == Qt::Key_Left || event->key() == Qt::Key_Right ||
                     event->key() == Qt::Key_Up || event->key() == Qt::Key_Down;
  const bool extending = arrow && (event->modifiers() & Qt::ShiftModifier) != 0;
  // Shift with the arrows paints the rectangle from the cell where Shift
  // began to the focused one, as a drag does; the first cell decides whether
  // it paints or erases. Any other key ends the range.
  if (extending && keyAnchor_ < 0) {
    // Each step repaints from this snapshot, so moving back across a range restores the cells the
    // range no longer covers.
    keyAnchor_ = focused_;
    keyBase_ = mask_;
    paintOn_ = !mask_.Has(focused_);
  } else if (!extending && event->key() != Qt::Key_Shift) {
    // A bare Shift press or release does not end the range, so Shift can be pressed before the
    // first arrow.
    keyAnchor_ = -1;
  }
  switch (event->key()) {
    case Qt::Key_Left:
      column = std::max(column - 1, 0);
      break;
    case Qt::Key_Right:
      column = std::min(column + 1, kHours - 1);
      break;
    case Qt::Key_Up:
      row = std::max(row - 1, 0);
      break;
    case Qt::Key_Down:
      row = std::min(row + 1, kDays - 1);
      break;
    case Qt::Key_Space: {
      filter::HourMask turned = mask_;
      // Turns the focused cell over and commits at once, without moving the focus.
      turned.Set(focused_, !mask_.Has(focused_));
      Commit(turned);
      return;
    }
    default:
      QWidget::keyPressEvent(event);
      return;
  }
  focused_ = row * kHours + column;
  if (keyAnchor_ >= 0) {
    // Each step is committed, so onChanged fires for every arrow press that changes the mask.
    Commit(PaintRectangle(keyBase_, keyAnchor_, focused_, paintOn_));
    return;
  }
  update();
}

void WeekGrid::Commit(const filter::HourMask& mask) {
  // The comparison is made before the overwrite, so a drag that ends on the mask it began with
  // does not call onChanged.
  bool changed = !(mask == mask_);
  mask_ = mask;
  shown_ = mask;
  update();
  if (changed && onChanged) onChanged();
}

}  // namespace lumarkin::config

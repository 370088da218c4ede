// The Schedules page's week of hours: seven rows of days (Monday first),
// twenty-four columns of hours, a painted cell an hour the schedule holds.
// As in a calendar, a press on a cell and a drag paint the rectangle of days
// and hours between the two cells; the press decides whether it paints or
// erases (a painted cell erases). With the keyboard, the arrows move the
// focused cell, Space turns it over, and Shift with the arrows paints the
// rectangle as a drag does. The present hour has a frame.
// Everything it shows is the mask it was given; it tells of the
// supervisor's changes through `onChanged`.
#pragma once

#include <QWidget>
#include <functional>

#include "format/schedule.h"

namespace lumarkin::config {

// `mask` with the hours of the days from `from`'s to `to`'s and the hours of
// the day from `from`'s to `to`'s (hours of the week, either way round) set
// to `on`. Widget-free, for the grid and its tests.
filter::HourMask PaintRectangle(const filter::HourMask& mask, int from, int to, bool on);

class WeekGrid : public QWidget {
 public:
  explicit WeekGrid(QWidget* parent = nullptr);

  const filter::HourMask& Mask() const { return shown_; }
  // Shows a mask (the supervisor's changes so far are dropped).
  void SetMask(const filter::HourMask& mask);
  // The hour of the week to frame as the present one; -1 for none.
  void SetPresentHour(int hour);
  int PresentHour() const { return present_; }
  // The cell of an hour of the week, and the hour at a point (-1: none).
  QRect CellRect(int hour) const;
  int HourAt(QPoint point) const;

  // Called after each change the supervisor made.
  std::function<void()> onChanged;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Commit(const filter::HourMask& mask);

  filter::HourMask mask_ = filter::HourMask::None();     // as last committed
  filter::HourMask shown_ = filter::HourMask::None();    // with a drag in progress
  int anchor_ = -1;                                      // where a drag began
  int keyAnchor_ = -1;                                   // where a Shift+arrow range began
  filter::HourMask keyBase_ = filter::HourMask::None();  // the mask before that range
  bool paintOn_ = true;
  int focused_ = 0;
  int present_ = -1;
};

}  // namespace lumarkin::config

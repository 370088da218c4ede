/*
 * Words the host-list settings for the page: it checks a list before it is subscribed, names a new
 * list after its source, and turns a list and its last reading into a table row or a status
 * sentence. In the status, names below zero mean the list was not read, and an updated time of 0
 * means there is no date.
 */
#include "config/lists_logic.h"

#include <QDateTime>
#include <QLocale>
#include <QUrl>

namespace lumarkin::config {
namespace {

// Groups digits by English rules whatever the user's locale, so 12345 gives "12,345".
QString Number(std::int64_t value) {
  return QLocale(QLocale::English).toString(static_cast<qlonglong>(value));
}

// Shows local time to the minute, without seconds.
QString Date(std::int64_t seconds) {
  return QDateTime::fromSecsSinceEpoch(seconds).toString("yyyy-MM-dd HH:mm");
}

QString Text(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// The checks run in this order: empty source, plain http, neither https nor a path, same source
// and categories already subscribed, then the limit. An empty result means the list can be added.
// A repeat is reported as one even when the set is full.
QString HostListProblem(const settings::HostListSetting& list,
                        const std::vector<settings::HostListSetting>& subscribed) {
  const QString source = Text(list.source);
  if (source.trimmed().isEmpty()) {
    return "Type the full path of a list file or folder, or an https:// address.";
  }
  if (source.startsWith("http://", Qt::CaseInsensitive)) {
    return "Only https:// addresses are downloaded, so that nobody on the way can change "
           "the list.";
  }
  // Only the empty test trims the source, so a path with leading spaces fails here.
  if (!source.startsWith("https://", Qt::CaseInsensitive) && !source.startsWith('/')) {
    return "Give the full path of the list file or folder (it starts with /), or an https:// "
           "address.";
  }
  for (const settings::HostListSetting& other : subscribed) {
    if (other.source == list.source && other.categories == list.categories) {
      return "This list is subscribed already.";
    }
  }
  if (subscribed.size() >= static_cast<std::size_t>(settings::kMaxHostLists)) {
    return QString("At most %1 lists can be subscribed.").arg(settings::kMaxHostLists);
  }
  return {};
}

QString DefaultHostListName(const QString& source) {
  if (source.startsWith("https://", Qt::CaseInsensitive) ||
      source.startsWith("http://", Qt::CaseInsensitive)) {
    QUrl url(source);
    QString file = url.fileName();
    return file.isEmpty() ? url.host() : url.host() + "/" + file;
  }
  QString path = source;
  while (path.size() > 1 && path.endsWith('/')) path.chop(1);
  return path.section('/', -1);
}

QStringList HostListRow(const settings::HostListSetting& list,
                        const settings::HostListStatus& status) {
  QString source = Text(list.source);
  if (!list.categories.empty()) source += " (" + Text(list.categories) + ")";
  // A list that was not read, or has no date, shows "-" in those columns.
  return {QString::number(list.level), Text(list.name),
          status.names < 0 ? QString("-") : Number(status.names),
          status.updated > 0 ? Date(status.updated) : QString("-"), source};
}

QString HostListStatusText(const settings::HostListStatus& status) {
  QStringList parts;
  if (status.names < 0) {
    parts << (status.problem.empty()
                  ? QString("Not read yet: the filter reads it once the settings are saved.")
                  : QString("Not read."));
  } else {
    QString names = Number(status.names) + (status.names == 1 ? " name" : " names");
    if (status.exceptions > 0) {
      names += ", " + Number(status.exceptions) +
               (status.exceptions == 1 ? " exception" : " exceptions");
    }
    if (status.updated > 0) names += ", of " + Date(status.updated);
    parts << names + ".";
    // For example, 3 refused lines give "3 lines not taken (first: …)."
    if (status.refusedLines > 0) {
      parts << QString("%1 %2 not taken (%3).")
                   .arg(Number(status.refusedLines), status.refusedLines == 1 ? "line" : "lines",
                        "first: " + Text(status.firstRefused));
    }
  }
  if (!status.problem.empty()) parts << "Problem: " + Text(status.problem) + ".";
  return parts.join(' ');
}

}  // namespace lumarkin::config

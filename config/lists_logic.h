// Widget-free rules of the Lists page (the subscribed host lists and
// SafeSearch): what is wrong with a list about to be added, the name it goes
// by when none was typed, and how a list and what the filter found in it
// read on the page. The window and its tests link the same code.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "settings/lists.h"

namespace lumarkin::config {

// Why `list` cannot be subscribed next to `subscribed`, or empty: no
// source, an http:// address (downloads are https:// only), a path that is
// not a full one, one subscribed already, or no room for another.
QString HostListProblem(const settings::HostListSetting& list,
                        const std::vector<settings::HostListSetting>& subscribed);

// The name of a list whose name was left empty: the file's or folder's
// name, or the address's host and file ("lists.example/family.txt").
QString DefaultHostListName(const QString& source);

// The list's row: level, name, names taken ("-" before the first reading),
// when it was last updated, and where it comes from (its categories after
// it).
QStringList HostListRow(const settings::HostListSetting& list,
                        const settings::HostListStatus& status);

// What the filter found in the list, in words: names and exceptions taken,
// when, lines it could not take (the first of them), and what went wrong.
QString HostListStatusText(const settings::HostListStatus& status);

}  // namespace lumarkin::config

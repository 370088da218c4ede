// libcurl, used by the mailer and the lists' downloads.
#pragma once

namespace lumarkin::filter {

// Makes libcurl ready, once per process, and keeps it loaded for the rest
// of the process: a transfer cut off while resolving a name leaves
// libcurl's resolver thread to finish on its own, so libcurl must outlive
// an unloaded engine.
void PrepareCurl();

}  // namespace lumarkin::filter

// warden's log lines in the journal. When systemd connects standard error to
// the journal it says so in $JOURNAL_STREAM ("<device>:<inode>" of that
// stream); a line that starts with a syslog priority ("<3>") is stored at
// that priority, so errors can be told from the rest (journalctl -p err).
// The lines themselves are the logger's usual JSON lines.
#pragma once

#include <ostream>
#include <string>

#include "foundation/logging/logger.h"

namespace zarvo::warden {

// Whether `journal_stream` (the value of $JOURNAL_STREAM, may be null) names
// the file open on `fd`.
bool IsJournalStream(const char* journal_stream, int fd);

// A logger writing to `out` whose lines start with their syslog priority:
// "<3>" (error) for Error and ErrorString, "<6>" (info) for Log.
helpers::LoggerPtr NewPriorityLogger(std::string process_name, std::ostream& out);

// warden's logger: on standard error, with priorities when it is the journal.
helpers::LoggerPtr NewWardenLogger();

}  // namespace zarvo::warden

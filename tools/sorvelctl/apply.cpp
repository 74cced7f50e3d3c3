// sorvelctl apply: make the service hold a document.
#include "commands.h"

#include "document.h"
#include "trial.h"

namespace sorvelctl {

int apply_command(const Options &options, WriteReport &report) {
    // Asked first: the service builds its reply while the document is read.
    TrialStart trial(options, report);
    PendingReading reading(options.bus);
    // Written by id against the reading, no record needs its paths.
    sorvel::device_list wanted =
        load_device_document(options.arguments[0], sorvel::document::Paths::Checked);
    sorvel::device_list current = reading.devices();
    trial.write(reading.service(), wanted.get(), current);
    return exit_ok;
}

} // namespace sorvelctl

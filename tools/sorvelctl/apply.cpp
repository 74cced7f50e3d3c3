// sorvelctl apply: make the service hold a document.
#include "commands.h"

#include <utility>

#include "document.h"
#include "trial.h"

namespace sorvelctl {

int apply_command(const Options &options, WriteReport &report) {
    // Asked first: the service builds its reply while the document is read.
    TrialStart trial(options, report);
    PendingReading reading(options.bus);
    // Packed while the reply is read beside it, made into records after.
    sorvel::document::PackedDevices document = load_packed_document(options.arguments[0]);
    sorvel::device_list current = reading.devices();
    sorvel::device_list wanted = unpack_devices(std::move(document));
    trial.write(reading.service(), wanted.get(), current);
    return exit_ok;
}

} // namespace sorvelctl

// Writing the state file: replaced whole or left as it was, whatever stops
// the store.
#pragma once

#include <functional>
#include <string>

#include "src/document/document_writer.h"

namespace sorvelctl {

// Writes a file's text to output; false when output refused it.
using FileText = std::function<bool(sorvel::document::Output &output)>;

// mkdir -p; folders it makes get mode 0755.
void make_folders(const std::string &folder);

// Replaces the file at path with the text write_text writes so that a crash at any moment leaves
// the old file or the new one there, never a part. A symbolic link is
// followed and its target replaced, so the link stays, when root or the
// caller owns it in a folder that nobody else can write; any other fails
// naming it. Stores into one file take turns, waiting a few seconds at
// most; no other user can make them wait. The file keeps its
// permission bits, without setuid, setgid or sticky; a new one gets what the
// umask leaves of 0666. Makes the folders that are missing.
void replace_state_file(const std::string &path, const FileText &write_text);

} // namespace sorvelctl

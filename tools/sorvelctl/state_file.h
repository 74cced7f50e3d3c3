// Writing the state file: replaced whole or left as it was, whatever stops
// the store.
#pragma once

#include <string>

namespace sorvelctl {

// Replaces the file at path with text so that a crash at any moment leaves
// the old file or the new one there, never a part. A symbolic link is
// followed and its target replaced, so the link stays. The file keeps its
// permission bits, without setuid, setgid or sticky; a new one gets what the
// umask leaves of 0666. Makes the folders that are missing.
void replace_state_file(const std::string &path, const std::string &text);

} // namespace sorvelctl

# The Debian packages are made from debian/ (make package). Their version is
# the first entry of debian/changelog, e.g. "libsorvel (0.1.0-1) ...": a new
# release of the project needs its entry there.
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog _changelog_head LIMIT_COUNT 1)
string(REPLACE "." "\\." _version_pattern ${PROJECT_VERSION})
if(NOT _changelog_head MATCHES "^libsorvel \\(${_version_pattern}-[^)]+\\) ")
  message(FATAL_ERROR "debian/changelog has no entry for ${PROJECT_VERSION}: ${_changelog_head}")
endif()

# Read by cpack for each run. Each package's description starts with its own
# synopsis line, so cpack must not put the project's summary above it.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)

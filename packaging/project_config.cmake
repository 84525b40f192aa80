# Read by cpack when it builds the package: a package version of its own may be given in
# OMBRIX_PACKAGE_VERSION (the upgrade test builds a second package from the same programs).
if(DEFINED ENV{OMBRIX_PACKAGE_VERSION} AND NOT "$ENV{OMBRIX_PACKAGE_VERSION}" STREQUAL "")
  set(CPACK_PACKAGE_VERSION "$ENV{OMBRIX_PACKAGE_VERSION}")
  set(CPACK_DEBIAN_PACKAGE_VERSION "$ENV{OMBRIX_PACKAGE_VERSION}")
endif()

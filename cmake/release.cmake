# The release-service settings reach the one file that names them, the
# update unit's hosts, as compile definitions.
string(REPLACE ";" "," quillmere_redirect_hosts "${QUILLMERE_REDIRECT_HOSTS}")
set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/update/hosts.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  QUILLMERE_RELEASE_API_BASE="${QUILLMERE_RELEASE_API_BASE}"
  QUILLMERE_DOWNLOAD_BASE="${QUILLMERE_DOWNLOAD_BASE}"
  QUILLMERE_REDIRECT_HOSTS="${quillmere_redirect_hosts}"
  QUILLMERE_TEST_CA="${QUILLMERE_TEST_CA}")

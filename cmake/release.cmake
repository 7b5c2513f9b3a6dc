# The release-service settings reach the update unit as compile definitions.
string(REPLACE ";" "," quillmere_redirect_hosts "${QUILLMERE_REDIRECT_HOSTS}")
target_compile_definitions(quillmere PUBLIC
  QUILLMERE_RELEASE_API_BASE="${QUILLMERE_RELEASE_API_BASE}"
  QUILLMERE_DOWNLOAD_BASE="${QUILLMERE_DOWNLOAD_BASE}"
  QUILLMERE_REDIRECT_HOSTS="${quillmere_redirect_hosts}"
  QUILLMERE_TEST_CA="${QUILLMERE_TEST_CA}")

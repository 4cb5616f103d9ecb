# trevasse_private_cups_fixture(<fixture>)
#
# A private print scheduler shared by the tests that name <fixture> in their
# FIXTURES_REQUIRED: a setup test starts it (with the default queue "PDF",
# writing its PDFs into a folder of its own), a cleanup test stops it. The
# folder lies under /tmp, named after the build folder, so that its socket's
# path stays short and two build trees never share a scheduler. Sets, in the
# caller's scope:
#   <fixture>_CUPS_SERVER   the socket to put into the tests' CUPS_SERVER
#   <fixture>_CUPS_PDF_OUT  the folder the PDFs land in
function(trevasse_private_cups_fixture fixture)
  string(MD5 hash "${CMAKE_CURRENT_BINARY_DIR}/${fixture}")
  string(SUBSTRING "${hash}" 0 12 hash)
  set(dir "/tmp/trevasse-cups-${hash}")
  set(script "${PROJECT_SOURCE_DIR}/tests/support/cups/private-cups")
  add_test(NAME ${fixture}_start COMMAND ${script} start ${dir} trevasse-${hash})
  add_test(NAME ${fixture}_stop COMMAND ${script} stop ${dir})
  set_tests_properties(${fixture}_start PROPERTIES FIXTURES_SETUP ${fixture})
  set_tests_properties(${fixture}_stop PROPERTIES FIXTURES_CLEANUP ${fixture})
  set(${fixture}_CUPS_SERVER "${dir}/cupsd.sock" PARENT_SCOPE)
  set(${fixture}_CUPS_PDF_OUT "${dir}/out" PARENT_SCOPE)
endfunction()

# Copies the ReDoc bundle with its one internet address taken out: the attribution logo in the
# menu is an image on a server of its makers, which an offline kiosk cannot reach and the page's
# policy refuses anyway (a console error on every visit). It becomes an empty inline image; the
# attribution text and link stay.
#   cmake -DFROM=<bundle> -DTO=<copy> -P offline_redoc.cmake
file(READ "${FROM}" bundle)
set(logo "https://cdn.redoc.ly/redoc/logo-mini.svg")
string(FIND "${bundle}" "${logo}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${FROM}: the logo address was not found; check the bundle for other internet addresses")
endif()
string(REPLACE "${logo}" "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg'/%3E" bundle "${bundle}")
file(WRITE "${TO}" "${bundle}")

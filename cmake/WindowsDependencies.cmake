# The libraries of the Windows build, as the targets the Linux build gets from find_package. Debian
# has no Windows builds of them: scripts/windows/prepare.sh puts their headers (and POCO Foundation)
# into a prefix, and scripts/windows/build-program.sh cross-builds the others into it
# (docs/building-and-testing.md, "Building for Windows"). A target whose library is not there carries its headers only, which is
# enough to compile every source; the executable can be linked once all of them are there
# (VARNO_WINDOWS_PROGRAM; target varno-imza, which is not part of "all").
set(VARNO_WINDOWS_PREFIX "$ENV{HOME}/.cache/varno-imza-windows/prefix"
    CACHE PATH "Prefix holding the cross-built Windows libraries and headers")
set(prefix ${VARNO_WINDOWS_PREFIX})
if(NOT EXISTS ${prefix}/include/Poco/Foundation.h)
  message(FATAL_ERROR "No Windows libraries in ${prefix}; run scripts/windows/prepare.sh")
endif()

set(VARNO_WINDOWS_PROGRAM ON)

# name: target; library: file under lib/ (empty for header-only); the rest: interface properties.
function(varno_windows_library name library)
  cmake_parse_arguments(arg "" "" "INCLUDES;DEFINITIONS;LINK" ${ARGN})
  set(file ${prefix}/lib/${library})
  if(library AND EXISTS ${file})
    add_library(${name} STATIC IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${file})
  else()
    add_library(${name} INTERFACE IMPORTED GLOBAL)
    if(library)
      set(VARNO_WINDOWS_PROGRAM OFF PARENT_SCOPE)
    endif()
  endif()
  set_target_properties(${name} PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${arg_INCLUDES}"
    INTERFACE_INCLUDE_DIRECTORIES "${arg_INCLUDES}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINITIONS}"
    INTERFACE_LINK_LIBRARIES "${arg_LINK}")
endfunction()

# POCO, built static; the case links give mingw's lower-case names for two headers it includes.
set(poco_includes ${prefix}/include ${prefix}/include/case)
set(poco_definitions POCO_STATIC)
varno_windows_library(Poco::Foundation libPocoFoundation.a INCLUDES ${poco_includes} DEFINITIONS ${poco_definitions}
  LINK iphlpapi ws2_32)
varno_windows_library(Poco::XML libPocoXML.a INCLUDES ${poco_includes} LINK Poco::Foundation)
varno_windows_library(Poco::JSON libPocoJSON.a INCLUDES ${poco_includes} LINK Poco::Foundation)
varno_windows_library(Poco::Net libPocoNet.a INCLUDES ${poco_includes}
  LINK Poco::Foundation ws2_32 iphlpapi)
# The static POCO Net starts Winsock from a static initialiser in the object of initializeNetwork,
# which nothing references (MSVC builds force it in with a pragma): taken in by name, or every
# socket fails with "Net subsystem not initialized".
set_property(TARGET Poco::Net PROPERTY INTERFACE_LINK_OPTIONS
  -Wl,--undefined=_ZN4Poco3Net17initializeNetworkEv)
varno_windows_library(Poco::Util libPocoUtil.a INCLUDES ${poco_includes}
  LINK Poco::JSON Poco::XML Poco::Foundation)
varno_windows_library(Poco::Zip libPocoZip.a INCLUDES ${poco_includes} LINK Poco::Foundation)

# OpenSSL, built static (headers generated for the mingw64 target).
varno_windows_library(OpenSSL::Crypto libcrypto.a INCLUDES ${prefix}/include LINK ws2_32 gdi32 crypt32 bcrypt)
varno_windows_library(OpenSSL::SSL libssl.a INCLUDES ${prefix}/include LINK OpenSSL::Crypto)
# POCO Crypto's initialiser also initialises libssl.
varno_windows_library(Poco::Crypto libPocoCrypto.a INCLUDES ${poco_includes}
  LINK Poco::Foundation OpenSSL::SSL OpenSSL::Crypto)

# wxMSW 3.2, static, Unicode; its PNG support is libpng, built static from Debian's source.
set(wx_definitions __WXMSW__ _UNICODE UNICODE wxUSE_GUI=1)
varno_windows_library(varno_png libpng16.a INCLUDES ${prefix}/include LINK ZLIB::ZLIB)
varno_windows_library(varno_wx_base libwxbase32u.a INCLUDES ${prefix}/include/wx-msw
  DEFINITIONS ${wx_definitions}
  LINK ZLIB::ZLIB shlwapi version uuid ole32 oleaut32 uxtheme wininet ws2_32 rpcrt4 advapi32 winmm)
varno_windows_library(varno_wx_gui libwxmsw32u_core.a INCLUDES ${prefix}/include/wx-msw
  LINK varno_wx_base varno_png comctl32 comdlg32 gdi32 gdiplus msimg32
  oleacc rpcrt4 shell32 winmm winspool)

# Debian's mingw zlib and p11-kit's PKCS#11 header (it gives the Windows ABI under _WIN32).
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_path(VARNO_P11KIT_INCLUDE p11-kit/pkcs11.h PATHS /usr/include/p11-kit-1 NO_DEFAULT_PATH
  NO_CMAKE_FIND_ROOT_PATH REQUIRED)
add_library(PkgConfig::P11KIT INTERFACE IMPORTED GLOBAL)
# Only the PKCS#11 header of that folder is used; it is a plain C header with no host dependencies.
set_target_properties(PkgConfig::P11KIT PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VARNO_P11KIT_INCLUDE})
set(P11KIT_INCLUDE_DIRS ${VARNO_P11KIT_INCLUDE})

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

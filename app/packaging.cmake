# How qlab-relay is shipped: an app bundle in a disk image on macOS, a Debian package here.

# The bundle's Info.plist is configured on every platform, so that its keys are
# checked on Linux too (scripts/check_macos_files.sh); only Apple builds a bundle.
set(RELAY_BUNDLE_NAME "Qlab Relay")
set(RELAY_BUNDLE_EXECUTABLE qlab-relay)  # the target's name
# The oldest macOS the bundle runs on: the deployment target (12.0 unless set
# otherwise, from the top level) or, on other systems, the same default.
if(CMAKE_OSX_DEPLOYMENT_TARGET)
  set(RELAY_MACOS_MINIMUM ${CMAKE_OSX_DEPLOYMENT_TARGET})
else()
  set(RELAY_MACOS_MINIMUM 12.0)
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/macos/Info.plist.in ${CMAKE_CURRENT_BINARY_DIR}/Info.plist @ONLY)

# Signing and notarization: names only, never secrets. The identity's
# certificate and the notary's credentials live in the keychain of the machine
# that builds (on CI, put there from the repository's secrets).
set(RELAY_CODESIGN_IDENTITY "-" CACHE STRING
    "macOS code signing identity, e.g. 'Developer ID Application: Name (TEAMID)'; '-' signs ad hoc")
set(RELAY_NOTARY_PROFILE "" CACHE STRING
    "Keychain profile of 'xcrun notarytool store-credentials' used by the notarize target; empty: no notarization")

# The icon is a placeholder until the show's artwork replaces macos/qlab-relay.icns.
set(RELAY_BUNDLE_ICON ${CMAKE_CURRENT_SOURCE_DIR}/macos/qlab-relay.icns)
set_source_files_properties(${RELAY_BUNDLE_ICON} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
target_sources(qlab-relay PRIVATE ${RELAY_BUNDLE_ICON})
set_target_properties(qlab-relay PROPERTIES
  MACOSX_BUNDLE_INFO_PLIST ${CMAKE_CURRENT_BINARY_DIR}/Info.plist)

if(APPLE)
  # Keeps the relay's timers and I/O precise while its window is behind Qlab.
  enable_language(OBJCXX)
  target_sources(qlab-relay PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/macos/show_activity.mm)
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/macos/show_activity.mm PROPERTIES COMPILE_OPTIONS -fobjc-arc)
  target_link_libraries(qlab-relay PRIVATE "-framework Foundation")
  # Qt's frameworks are loaded as @rpath/...: without this run-path dyld stops
  # at the first start ("no LC_RPATH's found"). Installing drops the build
  # tree's run-paths, and the deploy tool adds one only where it replaces one
  # of Qt's own, so the executable carries its own.
  set_target_properties(qlab-relay PROPERTIES INSTALL_RPATH "@executable_path/../Frameworks")

  # Copies the Qt frameworks and plugins and every other non-system library
  # (OpenSSL among them) into the bundle at install time, then signs it.
  qt_generate_deploy_app_script(TARGET qlab-relay OUTPUT_SCRIPT relay_deploy_script
    NO_UNSUPPORTED_PLATFORM_ERROR)
  install(SCRIPT ${relay_deploy_script})
  # Between the deploy tool and signing: Qt's OpenSSL TLS back-end taken out
  # (macos/prepare_bundle.sh).
  set(relay_prepare_script ${CMAKE_CURRENT_SOURCE_DIR}/macos/prepare_bundle.sh)
  install(CODE "execute_process(COMMAND \"${relay_prepare_script}\"
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/qlab-relay.app\"
                  COMMAND_ERROR_IS_FATAL ANY)")
  set(relay_sign_script ${CMAKE_CURRENT_SOURCE_DIR}/macos/sign_bundle.sh)
  install(CODE "execute_process(COMMAND \"${relay_sign_script}\"
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/qlab-relay.app\" \"${RELAY_CODESIGN_IDENTITY}\"
                  COMMAND_ERROR_IS_FATAL ANY)")
endif()

set(CPACK_PACKAGE_NAME qlab-relay)
set(CPACK_PACKAGE_VENDOR "Qlab Relay")
set(CPACK_PACKAGE_CONTACT "Qlab Relay maintainers <qlab-relay@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Relays a show's triggers from the server to Qlab over UDP")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
if(APPLE)
  set(CPACK_GENERATOR DragNDrop)
  # One disk image for every Mac: the bundle is universal (arm64 and x86_64).
  set(CPACK_PACKAGE_FILE_NAME "Qlab-Relay-${PROJECT_VERSION}")
  set(CPACK_DMG_VOLUME_NAME "Qlab Relay")
  # Stripping would break the signatures made at install time.
  set(CPACK_STRIP_FILES OFF)

  # After cpack: `cmake --build build --target notarize` signs the disk image,
  # sends it to Apple's notary service, waits, and staples the ticket to it.
  if(RELAY_NOTARY_PROFILE)
    if(RELAY_CODESIGN_IDENTITY STREQUAL "-")
      message(FATAL_ERROR "RELAY_NOTARY_PROFILE needs a RELAY_CODESIGN_IDENTITY: Apple notarizes no ad hoc signature")
    endif()
    set(relay_disk_image ${CMAKE_BINARY_DIR}/${CPACK_PACKAGE_FILE_NAME}.dmg)
    add_custom_target(notarize
      COMMAND codesign --force --timestamp --sign ${RELAY_CODESIGN_IDENTITY} ${relay_disk_image}
      COMMAND xcrun notarytool submit ${relay_disk_image} --keychain-profile ${RELAY_NOTARY_PROFILE} --wait
      COMMAND xcrun stapler staple ${relay_disk_image}
      VERBATIM)
  endif()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # A metric-compatible Helvetica for the window, and the trusted roots that
  # wss connections are verified against.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-urw-base35, ca-certificates")
endif()
include(CPack)

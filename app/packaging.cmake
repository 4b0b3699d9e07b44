# How qlab-relay is shipped: an app bundle on macOS, a Debian package here.

set(RELAY_BUNDLE_IDENTIFIER "org.example.qlab-relay" CACHE STRING
    "macOS bundle identifier (reverse DNS of the publisher)")

# macOS: qlab-relay.app, shown as "Qlab Relay", with its own Info.plist and icon. The icon is a
# placeholder until the show's artwork replaces macos/qlab-relay.icns.
set(RELAY_BUNDLE_ICON ${CMAKE_CURRENT_SOURCE_DIR}/macos/qlab-relay.icns)
set_source_files_properties(${RELAY_BUNDLE_ICON} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
target_sources(qlab-relay PRIVATE ${RELAY_BUNDLE_ICON})
set_target_properties(qlab-relay PROPERTIES
  MACOSX_BUNDLE_INFO_PLIST ${CMAKE_CURRENT_SOURCE_DIR}/macos/Info.plist.in
  MACOSX_BUNDLE_BUNDLE_NAME "Qlab Relay"
  MACOSX_BUNDLE_GUI_IDENTIFIER ${RELAY_BUNDLE_IDENTIFIER}
  MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
  MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
  MACOSX_BUNDLE_ICON_FILE qlab-relay.icns
  MACOSX_BUNDLE_COPYRIGHT "Qlab Relay ${PROJECT_VERSION}"
  MACOSX_BUNDLE_INFO_STRING "Relays a show's triggers to Qlab")
if(APPLE)
  # Copies the Qt frameworks into the bundle at install time.
  qt_generate_deploy_app_script(TARGET qlab-relay OUTPUT_SCRIPT relay_deploy_script
    NO_UNSUPPORTED_PLATFORM_ERROR)
  install(SCRIPT ${relay_deploy_script})
endif()

set(CPACK_PACKAGE_NAME qlab-relay)
set(CPACK_PACKAGE_VENDOR "Qlab Relay")
set(CPACK_PACKAGE_CONTACT "Qlab Relay maintainers <qlab-relay@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Relays a show's triggers from the server to Qlab over UDP")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
if(APPLE)
  set(CPACK_GENERATOR DragNDrop)
  set(CPACK_PACKAGE_FILE_NAME "Qlab-Relay-${PROJECT_VERSION}")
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

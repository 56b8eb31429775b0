# Application suites: the window, the worker and their wiring.
qt_add_library(tavlen_app_testsupport STATIC
    dialoganswerer.h dialoganswerer.cpp
    messagerecorder.h messagerecorder.cpp
    fastafixtures.h fastafixtures.cpp
    workerharness.h workerharness.cpp
)
target_include_directories(tavlen_app_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tavlen_app_testsupport PUBLIC tavlen_app Qt6::Test)

function(tavlen_add_app_test name)
    tavlen_add_test(${name} SOURCES ${name}.cpp LIBS tavlen_app tavlen_app_testsupport)
    set_target_properties(${name} PROPERTIES AUTOUIC OFF)
endfunction()

tavlen_add_app_test(tst_mainwindowform)
tavlen_add_app_test(tst_mainwindow)
tavlen_add_app_test(tst_processingthread)
tavlen_add_app_test(tst_appwiring)
# Runs alone: it checks that the GUI thread keeps answering during a large job.
tavlen_add_app_test(tst_appscale)
target_sources(tst_appscale PRIVATE fifofeeder.h)
set_tests_properties(tst_appscale PROPERTIES RUN_SERIAL TRUE)

# The built executable, started with a probe plugin that Qt loads from
# QT_PLUGIN_PATH/generic at the probe's request in QT_QPA_GENERIC_PLUGINS.
add_library(tavlen_startupprobe MODULE startupprobe.cpp startupprobe.json)
target_link_libraries(tavlen_startupprobe PRIVATE Qt6::Widgets)
set_target_properties(tavlen_startupprobe PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/startupplugins/generic)
tavlen_add_test(tst_startup SOURCES tst_startup.cpp)
target_compile_definitions(tst_startup PRIVATE
    TAVLEN_EXECUTABLE="$<TARGET_FILE:tavlen>"
    TAVLEN_STARTUP_PROBE="$<TARGET_FILE:tavlen_startupprobe>")
add_dependencies(tst_startup tavlen tavlen_startupprobe)

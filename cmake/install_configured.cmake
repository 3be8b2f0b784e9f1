# SPDX-License-Identifier: MIT
# Run by `cmake --install`: writes the template `template` into
# `destination` below the prefix, replacing @bindir@ and @libdir@ with the
# prefix's full folders (without DESTDIR, which only stages the files),
# @exec_bindir@ with the folder quoted for a desktop entry's Exec line,
# @shell_xml_bindir@ with it quoted for a shell command in an XML file, and
# @libku_py@ with the installed libku's path as the inside of a Python
# string.
set(bindir "${CMAKE_INSTALL_PREFIX}/${bin_subdir}")
set(libdir "${CMAKE_INSTALL_PREFIX}/${lib_subdir}")
set(exec_bindir "${bindir}")
if(bindir MATCHES "[^A-Za-z0-9/._+-]")
  # Exec quoting: the whole argument in double quotes, with ", `, $ and \
  # each escaped by a backslash, and % doubled.
  string(REGEX REPLACE "([\"`$\\])" "\\\\\\1" exec_bindir "${bindir}")
  string(REPLACE "%" "%%" exec_bindir "${exec_bindir}")
  set(exec_bindir "\"${exec_bindir}")
  set(quote_end "\"")
else()
  set(quote_end "")
endif()
# @shell_xml_bindir@: the folder as one word for sh (in single quotes, each
# ' written '\''), then escaped for an XML attribute.
string(REPLACE "'" "'\\''" shell_xml_bindir "${bindir}")
set(shell_xml_bindir "'${shell_xml_bindir}'")
string(REPLACE "&" "&amp;" shell_xml_bindir "${shell_xml_bindir}")
string(REPLACE "<" "&lt;" shell_xml_bindir "${shell_xml_bindir}")
string(REPLACE ">" "&gt;" shell_xml_bindir "${shell_xml_bindir}")
string(REPLACE "\"" "&quot;" shell_xml_bindir "${shell_xml_bindir}")
string(REPLACE "\\" "\\\\" libku_py "${libdir}/${libku_name}")
string(REPLACE "\"" "\\\"" libku_py "${libku_py}")
# @bindir_py@: the programs' folder as the inside of a Python string.
string(REPLACE "\\" "\\\\" bindir_py "${bindir}")
string(REPLACE "\"" "\\\"" bindir_py "${bindir_py}")
get_filename_component(name "${template}" NAME_WLE)
set(file "${CMAKE_INSTALL_PREFIX}/${destination}/${name}")
message(STATUS "Installing: $ENV{DESTDIR}${file}")
configure_file("${template}" "$ENV{DESTDIR}${file}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${file}")

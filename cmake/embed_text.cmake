# Build step: cmake -DINPUT=file -DOUTPUT=source.cpp -DNAMESPACE=ns -DFUNCTION=name -P embed_text.cmake
# writes a C++ source whose function `std::string_view ns::name()` answers the file's bytes.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# A source line per line of the text.
string(REPLACE "'\\x0a'," "'\\x0a',\n" bytes "${bytes}")
get_filename_component(name ${INPUT} NAME)
file(WRITE ${OUTPUT}
  "// Generated from ${name} by embed_text.cmake; not to be edited.\n"
  "#include <string_view>\n\n"
  "namespace ${NAMESPACE} {\nnamespace {\n\nconstexpr char kBytes[] = {\n${bytes}'\\0'};\n\n}  // namespace\n\n"
  "std::string_view ${FUNCTION}() { return {kBytes, sizeof kBytes - 1}; }\n\n}  // namespace ${NAMESPACE}\n")

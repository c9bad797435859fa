# Resources are compiled into the program: each file becomes a byte array in a generated source,
# and one generated table lists them by type and name for the platform's resource lookup.
set(ZAVO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

# zavo_embed(<list-var> TYPE NAME FILE [CRLF])
# Appends the generated source to <list-var> and records the entry for zavo_resource_table().
function(zavo_embed outvar type name file)
  set(crlf OFF)
  if("CRLF" IN_LIST ARGN)
    set(crlf ON)
  endif()
  string(MAKE_C_IDENTIFIER "res_${type}_${name}" sym)
  string(TOLOWER "${sym}" sym)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${sym}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYM=${sym} -DCRLF=${crlf}
            -P ${ZAVO_EMBED_SCRIPT}
    DEPENDS ${file} ${ZAVO_EMBED_SCRIPT}
    COMMENT "Embedding ${type}/${name}"
    VERBATIM)
  set(${outvar} ${${outvar}} ${out} PARENT_SCOPE)
  set_property(GLOBAL APPEND PROPERTY ZAVO_EMBED_ENTRIES "${type}|${name}|${sym}")
endfunction()

# Writes the table of every resource embedded so far and appends it to <list-var>.
function(zavo_resource_table outvar)
  get_property(entries GLOBAL PROPERTY ZAVO_EMBED_ENTRIES)
  set(decl "")
  set(rows "")
  foreach(e IN LISTS entries)
    string(REPLACE "|" ";" parts "${e}")
    list(GET parts 0 type)
    list(GET parts 1 name)
    list(GET parts 2 sym)
    string(APPEND decl "extern const unsigned char ${sym}[];\nextern const std::size_t ${sym}_size;\n")
    string(APPEND rows "    {\"${type}\", \"${name}\", ${sym}, &${sym}_size},\n")
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/resource_table.cpp)
  file(WRITE ${out}.tmp "// Generated: the resources embedded in the program.\n#include \"resources/ResourceTable.h\"\n\n${decl}\nnamespace zavo_resources {\nconst EmbeddedResource kEmbedded[] = {\n${rows}    {nullptr, nullptr, nullptr, nullptr},\n};\n}\n")
  file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
  set(${outvar} ${${outvar}} ${out} PARENT_SCOPE)
endfunction()

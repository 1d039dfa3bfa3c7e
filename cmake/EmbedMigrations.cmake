# cmake -DOUTPUT=file.cpp -DSCRIPTS="a.sql;b.sql" -P EmbedMigrations.cmake: writes the migration
# scripts into a C++ source as text, in file-name order, so that the library sets a database up
# without knowing where any file lies. Each script is one raw string literal whose delimiter no
# script holds.
set(delimiter "tovu_sql_")
set(body "")
list(SORT SCRIPTS)
foreach(script IN LISTS SCRIPTS)
  get_filename_component(name ${script} NAME)
  file(READ ${script} text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${script} holds the delimiter )${delimiter}\"")
  endif()
  string(APPEND body "        {\"${name}\", R\"${delimiter}(${text})${delimiter}\"},\n")
endforeach()
set(source "// Made by cmake/EmbedMigrations.cmake from store/migrations/*.sql; not to be edited.
#include \"tovu_client_sdk/store/embedded_migrations.hpp\"

namespace tovu::detail {

const std::vector<EmbeddedMigration>& embedded_migrations() {
    static const std::vector<EmbeddedMigration> scripts{
${body}    };
    return scripts;
}

}  // namespace tovu::detail
")
# Rewritten only when it changes, so that an unchanged set of scripts rebuilds nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${source}")

# Writes the commit source of the library (cmake -DSOURCE_DIR=... -DTEMPLATE=... -DOUTPUT=... -P);
# run on every build, it rewrites the file only when the commit changed, so nothing else rebuilds.
set(ZELVIO_COMMIT_HASH "")
set(ZELVIO_COMMIT_DATETIME "")
find_program(ZELVIO_GIT git)
if(ZELVIO_GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${ZELVIO_GIT} -C "${SOURCE_DIR}" log -1 --format=%H%n%cd "--date=format:%Y-%m-%d %H:%M:%S %z"
                  OUTPUT_VARIABLE commit RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    string(REPLACE "\n" ";" commit "${commit}")
    list(LENGTH commit parts)
    if(parts EQUAL 2)
      list(GET commit 0 ZELVIO_COMMIT_HASH)
      list(GET commit 1 ZELVIO_COMMIT_DATETIME)
    endif()
  endif()
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)

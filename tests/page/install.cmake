# Installs the node packages of the page tests (and of the page, whose bundler the unit tests
# use) when they are missing or their lockfile changed since the last install.
#   cmake -DNPM=/usr/bin/npm -DSOURCE=<repo> -P install.cmake
foreach(dir ${SOURCE}/tests/page ${SOURCE}/web)
  set(stamp ${dir}/node_modules/.installed-lock.json)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${dir}/package-lock.json ${stamp}
                  RESULT_VARIABLE changed OUTPUT_QUIET ERROR_QUIET)
  if(changed)
    execute_process(COMMAND ${NPM} --prefix ${dir} ci --no-audit --no-fund
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "npm ci in ${dir} failed")
    endif()
    file(COPY_FILE ${dir}/package-lock.json ${stamp})
  endif()
endforeach()

# Installs the node packages that the page tests use, when missing or older than their lockfile:
# playwright-core here, and the page's own bundler in web/, through which the unit tests load
# the page's modules (a build that embedded a finished page may not have installed it).
#   cmake -DNPM=<npm> -DSOURCE=<repository> -P install.cmake
cmake_minimum_required(VERSION 3.25)

function(install_packages dir)
  set(installed "${dir}/node_modules/.package-lock.json")
  if(NOT EXISTS "${installed}" OR "${dir}/package-lock.json" IS_NEWER_THAN "${installed}")
    execute_process(COMMAND "${NPM}" --prefix "${dir}" ci --no-audit --no-fund --loglevel=error
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endfunction()

install_packages("${SOURCE}/tests/page")
# The page build holds this lock while it installs and builds in web/.
file(LOCK "${SOURCE}/web/.build.lock" GUARD PROCESS TIMEOUT 900)
install_packages("${SOURCE}/web")

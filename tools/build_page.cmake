# Builds the page and embeds it into a C++ source; run by the build with cmake -P.
#
#   -DWEB=<web folder> -DNPM=<npm, or empty to embed DIST as it is> -DDIST=<page build output>
#   -DEMBED=<meridale-embed> -DOUTPUT=<generated .cpp>
#
# `npm ci` runs only when node_modules is missing or older than the lockfile. A lock in the web
# folder keeps two build folders from rebuilding web/dist under each other's feet.
cmake_minimum_required(VERSION 3.25)

if(NPM)
  file(LOCK "${WEB}/.build.lock" GUARD PROCESS TIMEOUT 900)
  set(installed "${WEB}/node_modules/.package-lock.json")
  if(NOT EXISTS "${installed}" OR "${WEB}/package-lock.json" IS_NEWER_THAN "${installed}")
    execute_process(COMMAND "${NPM}" --prefix "${WEB}" ci --no-audit --no-fund --loglevel=error
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  execute_process(COMMAND "${NPM}" --prefix "${WEB}" run build --silent COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND "${EMBED}" "${OUTPUT}" --page "${DIST}" COMMAND_ERROR_IS_FATAL ANY)

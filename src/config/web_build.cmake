# Builds the page: installs its npm packages when web/node_modules is missing
# or older than the lock file (with the same stamp ./dev uses), then runs the
# page build into OUT_DIR and touches STAMP.
#   cmake -DWEB_DIR=... -DOUT_DIR=... -DNPM=... -DSTAMP=... -P web_build.cmake
if(NOT NPM)
  message(FATAL_ERROR "npm is needed to build the page (./dev installs it)")
endif()

# Two build folders may build the page at once; npm ci must not run twice.
file(LOCK "${WEB_DIR}/.build.lock" GUARD PROCESS TIMEOUT 900)

set(installed "${WEB_DIR}/node_modules/.dev-installed")
set(lock "${WEB_DIR}/package-lock.json")
set(need_install FALSE)
if(NOT EXISTS "${installed}")
  set(need_install TRUE)
elseif("${lock}" IS_NEWER_THAN "${installed}" OR "${WEB_DIR}/package.json" IS_NEWER_THAN "${installed}")
  set(need_install TRUE)
endif()
if(need_install)
  message(STATUS "npm ci in ${WEB_DIR}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WEB_DIR}")
  endif()
  file(TOUCH "${installed}")
endif()

# The page imports the dictionary that the build wrote from the catalog.
if(DICTIONARY)
  set(ENV{MVD_PAGE_DICTIONARY} "${DICTIONARY}")
endif()
execute_process(COMMAND "${NPM}" run --silent build -- --outDir "${OUT_DIR}" --emptyOutDir
                WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the page build failed")
endif()
file(TOUCH "${STAMP}")

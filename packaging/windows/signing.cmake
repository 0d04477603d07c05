# Authenticode signing of the Windows release's programs with osslsigncode: SHA-256, the
# product's name and its account page as the signature's description and address.
#
# The key reaches the build through the environment of `cmake --build`, read while the build
# runs and never while it is configured, so nothing of it lands in CMakeCache.txt:
#   KESTRUN_SIGN_PFX            the PKCS#12 file with the code-signing key and its chain
#   KESTRUN_SIGN_PASSWORD_FILE  a file holding that file's password; osslsigncode reads it
#                               itself (-readpass), so the password is on no command line
#   KESTRUN_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamp service
#
# Every build turns that environment into the signing state file (signing_state.cmake):
# "signing=off", or the two paths, the PKCS#12 file's SHA-256 and the time-stamp address.
# It names no secret. It is rewritten only when it changes, and the program's link depends on
# it, so a new key, another password file or dropping the key relinks and re-signs the
# program and then remakes the zip and the installer; an unchanged key signs nothing again.
# Every signing step reads that file, never the environment, so one build signs everything
# with one key.

# The one place that turns the environment into the state's text. Stops the build on half a
# configuration: a key without its password file (or the reverse) or a file that is missing.
function(kestrun_signing_state_from_environment out_text)
  set(pfx "$ENV{KESTRUN_SIGN_PFX}")
  set(password_file "$ENV{KESTRUN_SIGN_PASSWORD_FILE}")
  set(timestamp_url "$ENV{KESTRUN_SIGN_TIMESTAMP_URL}")
  if(pfx STREQUAL "" AND password_file STREQUAL "")
    if(NOT timestamp_url STREQUAL "")
      message(FATAL_ERROR "KESTRUN_SIGN_TIMESTAMP_URL is set without KESTRUN_SIGN_PFX")
    endif()
    set(${out_text} "signing=off\n" PARENT_SCOPE)
    return()
  endif()
  foreach(variable KESTRUN_SIGN_PFX KESTRUN_SIGN_PASSWORD_FILE)
    set(path "$ENV{${variable}}")
    if(path STREQUAL "")
      message(FATAL_ERROR "KESTRUN_SIGN_PFX and KESTRUN_SIGN_PASSWORD_FILE go together: "
                          "${variable} is not set")
    endif()
    if(NOT IS_ABSOLUTE "${path}" OR path MATCHES "[;\n\r]")
      message(FATAL_ERROR "${variable} must be an absolute path without ';' or line breaks")
    endif()
    if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
      message(FATAL_ERROR "${variable} names no file: ${path}")
    endif()
  endforeach()
  if(NOT timestamp_url STREQUAL "" AND NOT timestamp_url MATCHES "^https?://[^ ;\n\r]+$")
    message(FATAL_ERROR "KESTRUN_SIGN_TIMESTAMP_URL is not an http(s) address")
  endif()
  file(SHA256 "${pfx}" pfx_digest)
  set(${out_text}
      "signing=on\npfx=${pfx}\npfx_sha256=${pfx_digest}\npassword_file=${password_file}\ntimestamp_url=${timestamp_url}\n"
      PARENT_SCOPE)
endfunction()

# Reads the state file into KESTRUN_SIGNING (ON or OFF) and, when on, KESTRUN_SIGN_PFX_PATH,
# KESTRUN_SIGN_PASSWORD_PATH and KESTRUN_SIGN_TIMESTAMP in the caller's scope.
function(kestrun_load_signing_state state_file)
  if(NOT EXISTS "${state_file}")
    message(FATAL_ERROR "no signing state at ${state_file} (the build writes it first)")
  endif()
  file(STRINGS "${state_file}" lines)
  set(signing OFF)
  set(pfx "")
  set(password_file "")
  set(timestamp_url "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "signing=on")
      set(signing ON)
    elseif(line MATCHES "^(pfx|password_file|timestamp_url)=(.*)$")
      set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(KESTRUN_SIGNING ${signing} PARENT_SCOPE)
  set(KESTRUN_SIGN_PFX_PATH "${pfx}" PARENT_SCOPE)
  set(KESTRUN_SIGN_PASSWORD_PATH "${password_file}" PARENT_SCOPE)
  set(KESTRUN_SIGN_TIMESTAMP "${timestamp_url}" PARENT_SCOPE)
endfunction()

# Signs `file` in place when the state says so: osslsigncode writes a signed copy beside it,
# which then replaces the file in one rename. On any failure both are removed, so that no
# unsigned artefact of a signing build is left to look finished (and the step that made it
# runs again on the next build). `description` and `url` go into the signature.
function(kestrun_sign_file state_file file description url)
  kestrun_load_signing_state("${state_file}")
  if(NOT KESTRUN_SIGNING)
    return()
  endif()
  find_program(osslsigncode osslsigncode)
  if(NOT osslsigncode)
    file(REMOVE "${file}")
    message(FATAL_ERROR "osslsigncode is not installed (bash scripts/setup.sh windows)")
  endif()
  set(signed "${file}.signing")
  file(REMOVE "${signed}")
  set(timestamp)
  if(NOT KESTRUN_SIGN_TIMESTAMP STREQUAL "")
    set(timestamp -ts "${KESTRUN_SIGN_TIMESTAMP}")
  endif()
  execute_process(
    COMMAND "${osslsigncode}" sign -pkcs12 "${KESTRUN_SIGN_PFX_PATH}"
            -readpass "${KESTRUN_SIGN_PASSWORD_PATH}" -h sha256 -n "${description}" -i "${url}"
            ${timestamp} -in "${file}" -out "${signed}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT status EQUAL 0 OR NOT EXISTS "${signed}")
    file(REMOVE "${signed}" "${file}")
    message(FATAL_ERROR "signing ${file} failed (${status}):\n${output}")
  endif()
  file(RENAME "${signed}" "${file}")
endfunction()

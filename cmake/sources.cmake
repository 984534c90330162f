# kx_collect(VAR dir...): every .cpp below the folders, program entries (*_main.cpp) left out.
function(kx_collect var)
  set(found)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(FILTER files EXCLUDE REGEX "_main\\.cpp$")
    list(APPEND found ${files})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# kx_include_root(target folder...): the target's sources find "<folder>/..." headers only for the
# named folders of Userspace/: build/include/<target>/ holds a link to each, made at configure time.
function(kx_include_root target)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(dir ${ARGN})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/Userspace/${dir} ${root}/${dir} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_include_directories(${target} PRIVATE ${root})
endfunction()

# kx_program(name entry lib): a program from its entry file, when the entry exists. The entry sees
# what its library's sources see.
function(kx_program name entry lib)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${entry})
    add_executable(${name} ${CMAKE_SOURCE_DIR}/${entry})
    target_link_libraries(${name} PRIVATE ${lib})
    target_include_directories(${name} PRIVATE ${CMAKE_BINARY_DIR}/include/${lib})
  endif()
endfunction()

# kx_library(name sources folders deps...): a static library whose sources see the folders (its own
# and those below), or an interface one while its folders are empty.
function(kx_library name sources folders)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
  kx_include_root(${name} ${folders})
endfunction()

# ondrix_cuda_sources(<target> <sources...>)
# Adds .cu sources to a target. With the host backend they are compiled as C++ by the
# host compiler against the CPU device layer; with the cuda backend nvcc builds them.
# Relative paths are taken from the calling folder, so each folder lists its own units.
function(ondrix_cuda_sources target)
  set(sources)
  foreach(src IN LISTS ARGN)
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${src})
  endforeach()
  target_sources(${target} PRIVATE ${sources})
  if(ONDRIX_BACKEND STREQUAL "host")
    foreach(src IN LISTS sources)
      if(src MATCHES "\\.cu$")
        set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX)
      endif()
    endforeach()
  endif()
endfunction()

# ondrix_device_target(<target>)
# Gives a target what device code needs on either backend: the CPU device layer on the
# host backend, the static CUDA runtime and its include path on the cuda backend.
function(ondrix_device_target target)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(ONDRIX_BACKEND STREQUAL "host")
    target_link_libraries(${target} PUBLIC ondrix_cuda_host)
  else()
    target_compile_definitions(${target} PUBLIC ONDRIX_BACKEND_CUDA=1)
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CUDA>:--expt-relaxed-constexpr --extended-lambda>)
    target_link_libraries(${target} PUBLIC CUDA::cudart_static)
    set_target_properties(${target} PROPERTIES CUDA_RUNTIME_LIBRARY Static)
  endif()
endfunction()

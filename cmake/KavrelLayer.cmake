# Include roots that keep the layers apart. Each layer folder under src/ (and res/) gets a
# root in the build tree that holds nothing but that folder, under its own name, so sources
# still write "layer/File.h". A target grants its layer's root to whoever links it; a
# header of a layer that a target does not link is therefore not found, and an include of
# a higher layer fails to build instead of slipping through review.
function(kavrel_layer target layer)
  set(root ${PROJECT_BINARY_DIR}/layers/${layer})
  if(layer STREQUAL "res")
    set(folder ${PROJECT_SOURCE_DIR}/res)
  else()
    set(folder ${PROJECT_SOURCE_DIR}/src/${layer})
  endif()
  if(NOT EXISTS ${root}/${layer})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${folder} ${root}/${layer} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

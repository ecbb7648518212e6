# Run as a build step of each layer (cmake -P): fails when a source of the
# layer includes a header of a layer above it, or, with QT_FORBIDDEN, a Qt
# module the layer may not use. Arguments: DIR (the layer's folder), LAYER,
# ABOVE (";"-separated layers above it), QT_FORBIDDEN (a regular expression of
# include names, or empty), STAMP (touched when the layer passes).
file(GLOB sources "${DIR}/*.h" "${DIR}/*.cpp")
set(found "")
foreach(source IN LISTS sources)
  foreach(upper IN LISTS ABOVE)
    file(STRINGS "${source}" hits REGEX "^[ \t]*#[ \t]*include[ \t]*\"${upper}/")
    foreach(hit IN LISTS hits)
      string(APPEND found "\n  ${source}: ${hit} (the ${upper} layer is above ${LAYER})")
    endforeach()
  endforeach()
  if(QT_FORBIDDEN)
    file(STRINGS "${source}" hits REGEX "^[ \t]*#[ \t]*include[ \t]*<(${QT_FORBIDDEN})")
    foreach(hit IN LISTS hits)
      string(APPEND found "\n  ${source}: ${hit} (${LAYER} uses Qt Core and Network only)")
    endforeach()
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "Layer ${LAYER} reaches upwards:${found}")
endif()
file(TOUCH "${STAMP}")

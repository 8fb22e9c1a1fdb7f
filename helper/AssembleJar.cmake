# Packs the helper's classes and the unpacked library jars into one jar, reproducibly:
# the entries are listed in sorted order and carry a fixed date.
# Inputs: JAR, WORK, CLASSES, RESOURCES, LIBRARIES (list), MAIN_CLASS, OUTPUT.
set(stage ${WORK}/stage)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage})

foreach(library ${LIBRARIES})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${library}
                  WORKING_DIRECTORY ${stage} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot unpack ${library}")
  endif()
endforeach()

# Signatures of the original jars no longer match a merged jar and would make the JVM refuse
# it; their manifests, indexes and module descriptors describe jars that no longer exist.
file(GLOB stale
  ${stage}/META-INF/*.SF ${stage}/META-INF/*.RSA ${stage}/META-INF/*.DSA ${stage}/META-INF/*.EC
  ${stage}/META-INF/MANIFEST.MF ${stage}/META-INF/INDEX.LIST ${stage}/module-info.class)
if(stale)
  file(REMOVE ${stale})
endif()
file(REMOVE_RECURSE ${stage}/META-INF/versions)

file(COPY ${CLASSES}/ DESTINATION ${stage})
file(COPY ${RESOURCES}/ DESTINATION ${stage})

file(GLOB_RECURSE entries RELATIVE ${stage} ${stage}/*)
list(SORT entries)
set(arguments "")
foreach(entry ${entries})
  string(APPEND arguments "-C \"${stage}\" \"${entry}\"\n")
endforeach()
file(WRITE ${WORK}/entries.txt "${arguments}")

get_filename_component(output_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${output_dir})
file(REMOVE ${OUTPUT})
execute_process(
  COMMAND ${JAR} --create --file ${OUTPUT} --main-class ${MAIN_CLASS}
          --date=2024-01-01T00:00:00Z @${WORK}/entries.txt
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "jar failed for ${OUTPUT}")
endif()

# Copies the generated Python modules of the model table (SRC) into the
# package directory (DST), leaving the package's own __init__.py, its own
# reader of the root table (Model.py), the target description that
# compiler/common generates (TargetDescription.py) and the optimiser's pass
# lists that compiler/passes generates (OptimizerPasses.py) alone, and
# removing modules of tables the schema no longer has.
file(GLOB generated RELATIVE ${SRC} ${SRC}/*.py)
list(REMOVE_ITEM generated __init__.py Model.py)
file(GLOB existing RELATIVE ${DST} ${DST}/*.py)
list(REMOVE_ITEM existing __init__.py Model.py TargetDescription.py OptimizerPasses.py)
foreach(f ${existing})
  if(NOT f IN_LIST generated)
    file(REMOVE ${DST}/${f})
  endif()
endforeach()
foreach(f ${generated})
  configure_file(${SRC}/${f} ${DST}/${f} COPYONLY)
endforeach()

! Task 1: steam side of the boiler. Pressures are gauge kgf/cm2,
! temperatures deg C, enthalpies kcal/kg.
*VALUE
DRMPRES=VALUE010         ! point 10 is known as DRMPRES from here on
*CONS
TPH=1000                 ! kg per t
*FORM
SCAN = 0                 ! a symbol as target: the quality sum starts afresh
HMS = HPT(MSPRES, MSTEMP)        ! main steam enthalpy
HFW = HPT(FWPRES, FWTEMP)        ! feed water enthalpy
TSAT = TSLP(MSPRES)
SUPHEAT = MSTEMP - TSAT
HLAT = HSVP(DRMPRES) - HSLP(DRMPRES)
QSTEAM = MSFLOW * TPH * (HMS - HFW) / 1.0E6    ! Gcal/h
EFFIO = QSTEAM * 1.0E6 / ?       ! "?" continues the statement
        (FUELFLW * TPH * FUELHV) * 100         ! % of the coal's heat
*END

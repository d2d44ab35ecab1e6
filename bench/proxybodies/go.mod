module frelvo.invalid/proxybodies

go 1.19

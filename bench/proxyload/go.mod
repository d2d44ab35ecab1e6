module frelvo.invalid/proxyload

go 1.19

// The program's side for operators: placeholder until its cases are written.
